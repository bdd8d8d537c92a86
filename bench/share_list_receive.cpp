// Peak resident growth of receiving one share list of 1,048,576 records that was
// asked for: a peer on loopback is asked for its list (code 4) and answers with it
// (code 5); the messenger inflates and decodes it and the shared-folders manager
// stores it as items. The baselines, from the same run: the size of the decoded
// body, and the peak growth of inflating and decoding the same message into a plain
// map. A second browse of the same user follows and then a sweep; our own shares
// hold the bitrate and mode items of the list, so the list before goes only when it
// is removed outright. Each figure comes from a fresh process of this program, so
// that no measurement inherits the heap of another.
//
//   share_list_receive [N]     N records, 1,048,576 unless given

#include "BenchSupport.h"
#include "SharesBench.h"

#include "data/Log.h"
#include "peer/Compression.h"
#include "peer/PeerCodec.h"
#include "server/DNetManager.h"
#include "shares/SharedFoldersManager.h"
#include "tests/support/PeerScene.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace BenchSupport;

namespace
{
    QByteArray ReadAll(const QString& i_path)
    {
        QFile l_file(i_path);
        return l_file.open(QIODevice::ReadOnly) ? l_file.readAll() : QByteArray();
    }

    // ---- the measured processes ----------------------------------------------------

    // The baseline: the message inflated and decoded into a plain map, nothing more.
    int MeasureMap(const QString& i_messagePath)
    {
        const QByteArray l_bytes = ReadAll(i_messagePath);
        const long long l_before = ResetPeak();
        FileInfoMap l_map;
        {
            MemStream l_message;
            l_message.WriteBuffer(l_bytes.constData(), static_cast<unsigned long>(l_bytes.size()));
            unsigned int l_code = 0;
            MemStream l_plain;
            AttributeTranslationTable l_table;
            if (!l_message.Read(l_code) || InflateBody(l_message, l_plain) != InflateResult::Inflated
                || !PeerCodec::ReadShareList(l_plain, l_map, l_table))
            {
                std::fprintf(stderr, "the message does not decode\n");
                return 1;
            }
        }
        DoNotOptimize(&l_map);
        std::printf("peak %lld\n", StatusBytes("VmHWM") - l_before);
        return 0;
    }

    bool ReceiveAll(int i_fd, char* op_bytes, std::size_t i_length)
    {
        for (std::size_t l_read = 0; l_read < i_length;)
        {
            const ssize_t l_step = ::recv(i_fd, op_bytes + l_read, i_length - l_read, 0);
            if (l_step <= 0)
                return false;
            l_read += std::size_t(l_step);
        }
        return true;
    }

    // The browsed peer, on a thread of its own: opens a messaging link as "peer" and
    // answers every share-list request on it with the message, until the link closes
    // or the peer is destroyed.
    class Peer
    {
    public:
        Peer(quint16 i_port, const QByteArray& i_message)
            : m_fd(::socket(AF_INET, SOCK_STREAM, 0)), m_thread([=, this, &i_message] { Run(i_port, i_message); })
        {
        }
        ~Peer()
        {
            ::shutdown(m_fd, SHUT_RDWR);
            m_thread.join();
            ::close(m_fd);
        }

    private:
        void Run(quint16 i_port, const QByteArray& i_message)
        {
            sockaddr_in l_address{};
            l_address.sin_family = AF_INET;
            l_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            l_address.sin_port = htons(i_port);
            QByteArray l_first(1, '\1');
            PutUInt32(l_first, 4);
            l_first += "peer";
            PutUInt32(l_first, 1);
            l_first += "P";
            PutUInt32(l_first, 0);
            if (::connect(m_fd, reinterpret_cast<sockaddr*>(&l_address), sizeof l_address) != 0 || !SendAll(m_fd, Frame(l_first)))
                return;
            const QByteArray l_answer = Frame(i_message);
            for (;;)
            {
                unsigned char l_length[4];
                if (!ReceiveAll(m_fd, reinterpret_cast<char*>(l_length), 4))
                    return;
                std::vector<char> l_body(std::size_t(l_length[0] | l_length[1] << 8 | l_length[2] << 16 | l_length[3] << 24));
                if (!ReceiveAll(m_fd, l_body.data(), l_body.size()))
                    return;
                if (l_body.size() >= 4 && l_body[0] == 4 && l_body[1] == 0 && l_body[2] == 0 && l_body[3] == 0
                    && !SendAll(m_fd, l_answer))
                    return;
            }
        }

        const int m_fd;
        std::thread m_thread;
    };

    bool RunUntil(const std::function<bool()>& i_done)
    {
        return BenchSupport::RunUntil(i_done, 600000, QEventLoop::WaitForMoreEvents, 100);
    }

    // The browse itself: the list asked for and stored, twice, then a sweep.
    int MeasureReceive(const QString& i_messagePath)
    {
        const QByteArray l_message = ReadAll(i_messagePath);
        QTemporaryDir l_scratch;
        SetLogFolder(l_scratch.path() + "/absent");
        PeerScene::Engine l_engine;
        DNetManager l_dnet;
        l_dnet.AttachPeerMessaging(*l_engine.mp_messenger);
        SharedFoldersManager l_shares;
        const quint16 l_port = l_engine.Start("bench");
        // Our own shares: files at the list's bitrates and modes.
        SharesBench::AddShare(MakeShareList(1000));

        Peer l_peer(l_port, l_message);
        if (!RunUntil([] { return d.GetType("peer_socket")->GetItemCount() == 1; }))
            return 1;
        // The manager, connected first, has stored each list by the time this counts it.
        int l_stored = 0;
        QObject::connect(l_engine.mp_messenger.get(), &PeerMessenger::UserShare, [&l_stored] { ++l_stored; });
        auto l_browse = [&] {
            const int l_before = l_stored;
            l_engine.mp_messenger->GetUserSharedFiles("peer");
            return RunUntil([&] { return l_stored == l_before + 1; });
        };

        const long long l_start = ResetPeak();
        if (!l_browse())
            return 1;
        const long long l_firstPeak = StatusBytes("VmHWM") - l_start;
        const std::size_t l_files = d.GetType("user_share_file")->GetItemCount();

        const long long l_second = ResetPeak();
        if (!l_browse())
            return 1;
        d.RemoveDisconnectedItems();
        const long long l_secondPeak = StatusBytes("VmHWM") - l_second;
        const long long l_kept = StatusBytes("VmRSS") - l_start;
        const std::size_t l_filesKept = d.GetType("user_share_file")->GetItemCount();

        std::printf("first %lld\nsecond %lld\nkept %lld\nfiles %zu %zu\n", l_firstPeak, l_secondPeak, l_kept, l_files, l_filesKept);
        return 0;
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--map") == 0)
        return MeasureMap(QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--receive") == 0)
        return MeasureReceive(QString::fromLocal8Bit(argv[2]));

    std::size_t l_records = 0;
    if (!CountArgument(argc, argv, 1048576, 100, l_records))
        return 1;

    // The message as the browsed client sends it: the code, then the list and an
    // empty table compressed at level 9.
    QByteArray l_message;
    long long l_plainLength = 0;
    {
        MemStream l_plain;
        l_plain.Write(MakeShareList(static_cast<unsigned int>(l_records)));
        l_plain.Write(AttributeTranslationTable());
        l_plainLength = l_plain.GetWriteIndex();
        std::vector<Bytef> l_compressed(std::size_t(l_plainLength) * 2 + 12);
        uLongf l_length = static_cast<uLongf>(l_compressed.size());
        if (compress2(l_compressed.data(), &l_length, reinterpret_cast<const Bytef*>(l_plain.GetBuffer()), uLong(l_plainLength), 9)
            != Z_OK)
            return 1;
        PutUInt32(l_message, PeerCodec::PM_SHARED_FILE_LIST);
        l_message.append(reinterpret_cast<const char*>(l_compressed.data()), qsizetype(l_length));
    }
    QTemporaryDir l_scratch;
    const QString l_messagePath = l_scratch.path() + "/share_list";
    {
        QFile l_file(l_messagePath);
        if (!l_file.open(QIODevice::WriteOnly) || l_file.write(l_message) != l_message.size())
            return 1;
    }

    const auto l_map = RunChild({"--map", l_messagePath});
    const auto l_receive = RunChild({"--receive", l_messagePath});
    if (l_map.count("peak") == 0 || l_receive.count("first") == 0 || l_receive.count("second") == 0 || l_receive.count("kept") == 0
        || l_receive.count("files") == 0)
        return 1;
    const long long l_mapPeak = l_map.at("peak").value(0).toLongLong();
    const long long l_first = l_receive.at("first").value(0).toLongLong();
    const long long l_second = l_receive.at("second").value(0).toLongLong();
    const long long l_kept = l_receive.at("kept").value(0).toLongLong();

    std::printf("share list: %zu records, %.1f MiB decoded, %.1f MiB compressed\n", l_records, MiB(l_plainLength),
                MiB(l_message.size()));
    std::printf("  received files held: %s after the first browse, %s after the second and a sweep\n",
                l_receive.at("files").value(0).constData(), l_receive.at("files").value(1).constData());
    std::printf("  asked-for list, peak resident growth:      %8.1f MiB\n", MiB(l_first));
    std::printf("  baseline, inflate + decode to a plain map: %8.1f MiB, ratio %5.2f\n", MiB(l_mapPeak),
                double(l_first) / double(l_mapPeak));
    std::printf("  baseline, decoded size:                    %8.1f MiB, ratio %5.2f\n", MiB(l_plainLength),
                double(l_first) / double(l_plainLength));
    std::printf("  second browse of the same user, peak growth: %8.1f MiB, ratio to the first %5.2f\n", MiB(l_second),
                double(l_second) / double(l_first));
    std::printf("  held after it and a sweep, over before the first: %8.1f MiB, ratio to the first %5.2f\n", MiB(l_kept),
                double(l_kept) / double(l_first));
    return 0;
}
