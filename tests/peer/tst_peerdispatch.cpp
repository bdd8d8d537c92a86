// Coded messages that a raw peer sends us over a messaging link: what each code
// emits, which faults drop the link and which are tolerated, compressed share
// lists that are sound, corrupt, truncated or too large, search replies turned into
// items, and running out of memory while inflating.

#include <QtTest>

#include "support/Deflate.h"
#include "support/FlowWait.h"
#include "support/Patience.h"
#include "support/PeerMessengerProbe.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"
#include "support/StreamText.h"

#include "peer/PeerCodec.h"
#include "shares/SharedFoldersManager.h"

#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtEndian>

#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>

using namespace StreamText;

namespace
{
    // The ceiling on a search reply's plain bytes where a test lowers it.
    constexpr qulonglong kLoweredReplyCeiling = 64 * 1024;

    // The line for a reply dropped unread because its user holds i_held results for
    // the search i_token already.
    QString UserFullNote(const QString& i_token, int i_held)
    {
        return QString("1 Search reply from user carol to search %1 is dropped unread: that user holds %2 results for the search, "
                       "the most kept for one search and user")
            .arg(i_token)
            .arg(i_held);
    }

    // The line for a reply whose plain body runs past the ceiling of i_bytes.
    QString CeilingNote(qulonglong i_bytes)
    {
        return QString("1 Search reply from user carol inflates to more than %1 bytes, only the files whole within them are read")
            .arg(i_bytes);
    }

    // Closes a search as closing its tab does: its replies, then the search, then
    // the sweep.
    void CloseSearch(ItemPtr i_request)
    {
        i_request.GetItems("search_results").Remove();
        i_request.Remove();
        d.RemoveDisconnectedItems();
    }

    QByteArray Coded(quint32 i_code, const QByteArray& i_payload = {})
    {
        return U32(i_code) + i_payload;
    }

    QByteArray Compressed(quint32 i_code, const QByteArray& i_plain)
    {
        return U32(i_code) + Deflate(i_plain);
    }

    // A share list of two folders, the second one empty.
    QByteArray ShareMap()
    {
        return U32(2) + Str("Empty") + U32(0) + Str("Music\\Blue") + U32(2) + Record("01.mp3", 4012345, "mp3", {{0, 320}, {2, 1}})
               + Record("cover.jpg", 51234);
    }

    QString Text(const std::string& i_text)
    {
        return QString::fromLatin1(i_text.data(), qsizetype(i_text.size()));
    }

    // The same list as the receiver should see it, rendered.
    QString ShareMapText()
    {
        FileInfoMap l_map;
        l_map["Empty"];
        l_map["Music\\Blue"].insert(File("01.mp3", 4012345, "mp3", {{0, 320}, {2, 1}}));
        l_map["Music\\Blue"].insert(File("cover.jpg", 51234));
        return Text(Render(l_map));
    }

    QString TableText(AttributeTranslationTable i_table = {})
    {
        return Text(Render(i_table));
    }

    // The search reply body before compression; i_tail is what follows the files.
    QByteArray Reply(const QByteArray& i_user, quint32 i_token, const QList<QByteArray>& i_records,
                     const QByteArray& i_tail = U8(1) + I32(100) + I32(2) + U32(0))
    {
        QByteArray l_plain = Str(i_user) + U32(i_token) + U32(quint32(i_records.size()));
        for (const QByteArray& l_record : i_records)
            l_plain += l_record;
        return l_plain + i_tail;
    }

    QString ValueOf(ItemPtr i_item, const char* ip_type)
    {
        ItemPtr l_value = i_item.HasItem(ip_type);
        return l_value.IsNull() ? QString("-") : Text(l_value->GetValue());
    }

    // Every reply held for a search: "USER AVAILABLE SPEED QUEUE: FILE; FILE" with
    // each file as "FOLDER|NAME|SIZE|BITRATE|LENGTH|MODE", all sorted.
    QStringList DescribeResults(ItemPtr i_request)
    {
        QStringList l_replies;
        for (Item* lp_results : i_request.GetItems("search_results"))
        {
            ItemPtr l_results(lp_results);
            QStringList l_files;
            for (Item* lp_result : l_results.GetItems("search_result"))
            {
                ItemPtr l_result(lp_result);
                l_files << ValueOf(l_result, "search_result_file_folder") + "|" + ValueOf(l_result, "search_result_file_name") + "|"
                               + ValueOf(l_result, "search_result_file_size") + "|" + ValueOf(l_result, "bitrate") + "|"
                               + ValueOf(l_result, "length_seconds") + "|" + ValueOf(l_result, "bitrate_mode");
            }
            l_files.sort();
            l_replies << ValueOf(l_results, "user") + " " + ValueOf(l_results, "search_results_user_available") + " "
                             + ValueOf(l_results, "search_results_user_speed") + " "
                             + ValueOf(l_results, "search_results_uploads_in_queue") + ": " + l_files.join("; ");
        }
        l_replies.sort();
        return l_replies;
    }

    // Whatever the process writes to its standard output meanwhile.
    class StdoutCapture
    {
    public:
        StdoutCapture()
        {
            m_file.open();
            std::fflush(stdout);
            m_saved = ::dup(STDOUT_FILENO);
            ::dup2(m_file.handle(), STDOUT_FILENO);
        }

        ~StdoutCapture() { Stop(); }

        QByteArray Stop()
        {
            if (m_saved >= 0)
            {
                std::fflush(stdout);
                ::dup2(m_saved, STDOUT_FILENO);
                ::close(m_saved);
                m_saved = -1;
                m_file.seek(0);
                m_text = m_file.readAll();
            }
            return m_text;
        }

    private:
        QTemporaryFile m_file;
        int m_saved = -1;
        QByteArray m_text;
    };
}

class TestPeerDispatch : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<PeerScene::Engine> mp_engine;
    std::unique_ptr<SharedFoldersManager> mp_shares;
    std::unique_ptr<PeerScene::LogRecorder> mp_log;
    QTemporaryDir m_logDir;
    QTemporaryDir m_shareDir;
    QByteArray m_musicPeerPath;
    quint16 m_port = 0;
    QStringList m_signals;
    QList<ItemPtr> m_searchResults;
    // The messenger's "now" while a test sets the clock.
    QDateTime m_now;
    // Compressed bodies inflated while a test counts them.
    int m_inflated = 0;

    PeerMessenger& M() { return *mp_engine->mp_messenger; }

    // A raw peer with a messaging link to us as "carol"; the log starts after it.
    std::unique_ptr<RawPeer> Carol()
    {
        auto lp_peer = RawPeer::Link(m_port, "carol", [] { return d.GetType("peer_socket")->GetItemCount() == 1; });
        if (!lp_peer)
            return nullptr;
        mp_log->m_lines.clear();
        return lp_peer;
    }

    // Writes each body as a frame and waits until each has been logged, or the
    // link has gone.
    void Send(RawPeer& io_peer, const QList<QByteArray>& i_bodies)
    {
        for (const QByteArray& l_body : i_bodies)
        {
            const qsizetype l_before = mp_log->m_lines.size();
            io_peer.Write(RawPeer::Frame(l_body));
            QVERIFY(QTest::qWaitFor([&] { return mp_log->m_lines.size() > l_before || !io_peer.IsConnected(); }, kPatientWaitMs));
        }
    }

    // Sends each plain body as a compressed search reply (code 9).
    void SendSearchReplies(RawPeer& io_peer, const QList<QByteArray>& i_plains)
    {
        QList<QByteArray> l_bodies;
        for (const QByteArray& l_plain : i_plains)
            l_bodies << Compressed(9, l_plain);
        Send(io_peer, l_bodies);
    }

    static QString Latin1(const std::string& i_text) { return Text(i_text); }

    // Raw peers by name, each linked on its first reply, and how many files each
    // name has sent, so that every file a name sends is new.
    struct Crowd
    {
        std::map<QByteArray, std::unique_ptr<RawPeer>> m_peers;
        std::map<QByteArray, int> m_sent;
    };

    // i_name replies to the search i_token with i_files files it has not sent yet.
    void ReplyFrom(Crowd& io_crowd, const QByteArray& i_name, quint32 i_token, int i_files)
    {
        std::unique_ptr<RawPeer>& lp_peer = io_crowd.m_peers[i_name];
        if (!lp_peer)
        {
            const std::size_t l_links = io_crowd.m_peers.size();
            lp_peer = RawPeer::Link(m_port, i_name, [l_links] { return d.GetType("peer_socket")->GetItemCount() == l_links; });
            QVERIFY(lp_peer);
        }
        QList<QByteArray> l_records;
        for (int l_index = 0; l_index < i_files; ++l_index)
            l_records << Record(QString("Share\\%1.mp3").arg(io_crowd.m_sent[i_name]++).toLatin1(), l_index);
        SendSearchReplies(*lp_peer, {Reply(i_name, i_token, l_records)});
        QVERIFY(lp_peer->IsConnected());
    }

    // Every reply held, as "TOKEN NAME RESULTS", sorted; o_results counts the
    // results they hold.
    static QStringList DescribeHeld(std::size_t& o_results)
    {
        QStringList l_held;
        o_results = 0;
        for (Item* lp_results : d.GetType("search_results")->GetItems())
        {
            ItemPtr l_set(lp_results);
            const std::size_t l_count = l_set.GetItems("search_result").size();
            l_held << ValueOf(l_set, "search_request") + " " + ValueOf(l_set, "user") + " " + QString::number(l_count);
            o_results += l_count;
        }
        l_held.sort();
        return l_held;
    }

    // Our side of the one messaging link.
    QTcpSocket* LinkSocket()
    {
        const ItemSet l_links = d.GetType("peer_socket")->GetItems();
        return l_links.size() == 1 ? M().FindSocket(ItemPtr(*l_links.begin())) : nullptr;
    }

    // Writes one frame, however large, and waits until the messenger has logged
    // i_lines lines for it or the link has gone.
    void SendLarge(RawPeer& io_peer, const QByteArray& i_body, qsizetype i_lines)
    {
        const qsizetype l_before = mp_log->m_lines.size();
        io_peer.Write(RawPeer::Frame(i_body));
        QVERIFY(WaitForFlow([&] { return mp_log->m_lines.size() >= l_before + i_lines || !io_peer.IsConnected(); }, 120000));
    }

    // Asks carol for one share list per code-5 body, as browsing her would, and
    // waits until the requests have reached her; o_requests gets their frames, and
    // the log starts after them.
    bool AskForShareLists(RawPeer& io_carol, const QList<QByteArray>& i_bodies, QByteArray& o_requests)
    {
        const qsizetype l_before = io_carol.Received().size();
        o_requests.clear();
        for (const QByteArray& l_body : i_bodies)
            if (l_body.startsWith(U32(5)))
            {
                M().GetUserSharedFiles("carol");
                o_requests += RawPeer::Frame(Coded(4));
            }
        if (!io_carol.WaitForReceived(l_before + o_requests.size()))
            return false;
        mp_log->m_lines.clear();
        return true;
    }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_engine = std::make_unique<PeerScene::Engine>();
        m_port = mp_engine->Start("alice");
        QVERIFY(m_port != 0);
        mp_shares = std::make_unique<SharedFoldersManager>();
        // One shared folder on disk with one scanned MP3 file.
        const QString l_music = QFileInfo(m_shareDir.path()).canonicalFilePath() + "/Music";
        QVERIFY(QDir().mkpath(l_music));
        QFile l_file(l_music + "/a.mp3");
        QVERIFY(l_file.open(QIODevice::WriteOnly) && l_file.write("12345") == 5);
        l_file.close();
        ItemPtr(d.GetType("shared_folder")->GetItem(l_music.toStdString())).NewItem("shared_public");
        mp_shares->RescanShares();
        mp_shares->OnMP3Scanned(l_music + "/a.mp3", 1, "joint stereo", 0, false, 320);
        m_musicPeerPath = QString(l_music).replace('/', '\\').toUtf8();

        PeerMessenger* lp_m = &M();
        connect(lp_m, &PeerMessenger::UserShare, this, [this](std::string i_user, FileInfoMap& i_share, AttributeTranslationTable& i_table) {
            m_signals << "UserShare " + Latin1(i_user) + " " + Text(Render(i_share)) + " " + Text(Render(i_table));
        });
        connect(lp_m, &PeerMessenger::SearchResults, this, [this](ItemPtr i_results) { m_searchResults << i_results; });
        connect(lp_m, &PeerMessenger::SharedFilesInFolderRequested, this, [this](std::string i_user, quint32 i_req, std::string i_folder) {
            m_signals << QString("SharedFilesInFolderRequested %1 %2 %3").arg(Latin1(i_user)).arg(i_req).arg(Latin1(i_folder));
        });
        connect(lp_m, &PeerMessenger::FileTransferRequested, this,
                [this](std::string i_user, int i_direction, uint i_req, std::string i_file, qint64 i_size) {
                    m_signals << QString("FileTransferRequested %1 %2 %3 %4 %5")
                                     .arg(Latin1(i_user))
                                     .arg(i_direction)
                                     .arg(i_req)
                                     .arg(Latin1(i_file))
                                     .arg(i_size);
                });
        connect(lp_m, &PeerMessenger::FileTransferResponse, this,
                [this](std::string i_user, uint i_req, bool i_accepted, bool i_sizeRead, qint64 i_size, std::string i_reason) {
                    m_signals << QString("FileTransferResponse %1 %2 %3 %4 %5 [%6]")
                                     .arg(Latin1(i_user))
                                     .arg(i_req)
                                     .arg(i_accepted ? "true" : "false")
                                     .arg(i_sizeRead ? "true" : "false")
                                     .arg(i_size)
                                     .arg(Latin1(i_reason));
                });
        connect(lp_m, &PeerMessenger::QueueUploadRequested, this, [this](std::string i_user, std::string i_file) {
            m_signals << QString("QueueUploadRequested %1 %2").arg(Latin1(i_user), Latin1(i_file));
        });
        connect(lp_m, &PeerMessenger::DownloadPlaceInLine, this, [this](std::string i_user, std::string i_file, int i_place) {
            m_signals << QString("DownloadPlaceInLine %1 %2 %3").arg(Latin1(i_user), Latin1(i_file)).arg(i_place);
        });
        connect(lp_m, &PeerMessenger::UploadFailed, this, [this](std::string i_user, std::string i_file) {
            m_signals << QString("UploadFailed %1 %2").arg(Latin1(i_user), Latin1(i_file));
        });
        connect(lp_m, &PeerMessenger::UploadDenied, this, [this](std::string i_user, std::string i_file, std::string i_reason) {
            m_signals << QString("UploadDenied %1 %2 [%3]").arg(Latin1(i_user), Latin1(i_file), Latin1(i_reason));
        });
    }

    void cleanupTestCase()
    {
        mp_log.reset();
        mp_shares.reset();
        mp_engine.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void init()
    {
        m_signals.clear();
        m_searchResults.clear();
        mp_log = std::make_unique<PeerScene::LogRecorder>();
        PeerMessengerProbe::SetMaximumInflatedSize(M(), MAXIMUM_INFLATED_SIZE);
        PeerMessengerProbe::SetMaximumSearchReplySize(M(), PeerMessenger::MAXIMUM_SEARCH_REPLY_SIZE);
        PeerMessengerProbe::SetMaximumShareListFiles(M(), PeerMessenger::MAXIMUM_SHARE_LIST_FILES);
        PeerMessengerProbe::SetInflater(M(), nullptr);
    }

    void cleanup()
    {
        PeerMessengerProbe::SetClock(M(), nullptr);
        PeerMessengerProbe::SetShareListLifetime(M(), ExpectedShareLists::DEFAULT_LIFETIME);
        PeerMessengerProbe::SetMaximumResultsPerSearch(M(), PeerMessenger::MAXIMUM_SEARCH_RESULTS_PER_SEARCH);
        // Every list asked for was answered.
        QCOMPARE(PeerMessengerProbe::GetExpectedShareListCount(M(), "carol"), std::size_t(0));
        mp_log.reset();
        QVERIFY(QTest::qWaitFor([] { return d.GetType("peer_socket")->GetItemCount() == 0; }, kPatientWaitMs));
        d.GetType("search_result")->GetItems().Remove();
        d.GetType("search_results")->GetItems().Remove();
        d.GetType("search_request")->GetItems().Remove();
    }

    // One row per code: what it emits or answers, and which faults drop the link.
    void codedMessages_data()
    {
        QTest::addColumn<QList<QByteArray>>("bodies");
        QTest::addColumn<qulonglong>("ceiling");
        QTest::addColumn<QStringList>("signalsEmitted");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QByteArray>("answer");

        const qulonglong l_default = MAXIMUM_INFLATED_SIZE;
        auto l_received = [](const char* ip_name) { return QString("1 Received %1 message from user carol").arg(ip_name); };
        const QStringList l_dropped{"1 Disposing of socket", "2 Identified as peer socket"};
        auto l_kept = [&](const char* ip_name) { return QStringList{l_received(ip_name)}; };
        auto l_lost = [&](const char* ip_name) { return QStringList{l_received(ip_name)} + l_dropped; };
        using Bodies = QList<QByteArray>;

        // Share lists (5): the table may be missing or broken; the stream may not.
        const QByteArray l_plain = ShareMap() + U32(1) + I32(3) + Str("bitrate");
        const QByteArray l_stream = Deflate(l_plain);
        const QString l_shareMap = ShareMapText();
        const QString l_table = TableText({{3, "bitrate"}});
        QTest::newRow("5 share list") << Bodies{U32(5) + l_stream} << l_default
                                      << QStringList{"UserShare carol " + l_shareMap + " " + l_table} << l_kept("PM_SHARED_FILE_LIST")
                                      << true << QByteArray();
        // Spelled out: the values are signed whatever the record type makes of them.
        FileInfoMap l_signedShare;
        l_signedShare["Music"].insert(File("01.mp3", 1, "mp3"));
        const QString l_signedText =
            Text(Render(l_signedShare)).replace("\"mp3\"[]", "\"mp3\"[(0, -1), (1, -2147483648)]");
        QTest::newRow("5 signed attribute values")
            << Bodies{Compressed(5, U32(1) + Str("Music") + U32(1) + Record("01.mp3", 1, "mp3", {{0, 0xFFFFFFFF}, {1, 0x80000000}}) + U32(0))}
            << l_default << QStringList{"UserShare carol " + l_signedText + " " + TableText()}
            << l_kept("PM_SHARED_FILE_LIST") << true << QByteArray();
        QTest::newRow("5 table missing") << Bodies{Compressed(5, ShareMap())} << l_default
                                         << QStringList{"UserShare carol " + l_shareMap + " " + TableText()} << l_kept("PM_SHARED_FILE_LIST") << true
                                         << QByteArray();
        QTest::newRow("5 table cut short") << Bodies{Compressed(5, ShareMap() + U32(2) + I32(3) + Str("x") + I32(4))} << l_default
                                           << QStringList{"UserShare carol " + l_shareMap + " " + TableText()} << l_kept("PM_SHARED_FILE_LIST")
                                           << true << QByteArray();
        QTest::newRow("5 bytes after the stream") << Bodies{U32(5) + l_stream + "tail"} << l_default
                                                  << QStringList{"UserShare carol " + l_shareMap + " " + l_table}
                                                  << l_kept("PM_SHARED_FILE_LIST") << true << QByteArray();
        QByteArray l_adler = l_stream;
        l_adler[l_adler.size() - 1] = char(l_adler.back() ^ 0x01);
        QTest::newRow("5 checksum wrong") << Bodies{U32(5) + l_adler} << l_default << QStringList{} << l_lost("PM_SHARED_FILE_LIST")
                                          << false << QByteArray();
        QTest::newRow("5 stream truncated") << Bodies{U32(5) + l_stream.chopped(5)} << l_default << QStringList{}
                                            << l_lost("PM_SHARED_FILE_LIST") << false << QByteArray();
        QTest::newRow("5 no stream at all") << Bodies{U32(5)} << l_default << QStringList{} << l_lost("PM_SHARED_FILE_LIST") << false
                                            << QByteArray();
        QTest::newRow("5 stream of nothing") << Bodies{Compressed(5, {})} << l_default << QStringList{}
                                             << l_lost("PM_SHARED_FILE_LIST") << false << QByteArray();
        QTest::newRow("5 map cut short") << Bodies{Compressed(5, ShareMap().chopped(3))} << l_default << QStringList{}
                                         << l_lost("PM_SHARED_FILE_LIST") << false << QByteArray();
        // A megabyte of zeros reads as an empty list and table; a small ceiling
        // refuses it before it is all there.
        const QByteArray l_bomb = Compressed(5, QByteArray(1024 * 1024, '\0'));
        QTest::newRow("5 zeros within the ceiling") << Bodies{l_bomb} << l_default << QStringList{"UserShare carol " + Text(Render(FileInfoMap())) + " " + TableText()}
                                                    << l_kept("PM_SHARED_FILE_LIST") << true << QByteArray();
        QTest::newRow("5 zeros over a small ceiling") << Bodies{l_bomb} << qulonglong(64 * 1024) << QStringList{}
                                                      << l_lost("PM_SHARED_FILE_LIST") << false << QByteArray();

        // Asked for our share list (4): answered on the same link.
        QTest::newRow("4 answered with the share list")
            << Bodies{Coded(4, "ignored")} << l_default << QStringList{} << l_kept("PM_GET_SHARED_FILE_LIST") << true
            << RawPeer::Frame(Compressed(5, U32(1) + Str(m_musicPeerPath) + U32(1) + Record("a.mp3", 5, "mp3", {{0, 320}, {2, 0}}) + U32(0)));

        QTest::newRow("36") << Bodies{Coded(36, U32(12) + Str("Music\\Rock"))} << l_default
                            << QStringList{"SharedFilesInFolderRequested carol 12 Music\\Rock"}
                            << l_kept("PM_GET_SHARED_FILES_IN_FOLDER") << true << QByteArray();
        QTest::newRow("36 folder missing") << Bodies{Coded(36, U32(12))} << l_default << QStringList{}
                                           << l_lost("PM_GET_SHARED_FILES_IN_FOLDER") << false << QByteArray();
        QTest::newRow("40 upload offered with its size")
            << Bodies{Coded(40, U32(1) + U32(5) + Str("a.mp3") + I64(0x123456789LL))} << l_default
            << QStringList{"FileTransferRequested carol 1 5 a.mp3 4886718345"} << l_kept("PM_TRANSFER_REQUEST") << true
            << QByteArray();
        QTest::newRow("40 direction 0 has no size") << Bodies{Coded(40, U32(0) + U32(5) + Str("a.mp3") + I64(77))} << l_default
                                                    << QStringList{"FileTransferRequested carol 0 5 a.mp3 0"}
                                                    << l_kept("PM_TRANSFER_REQUEST") << true << QByteArray();
        QTest::newRow("40 direction 1 without its size") << Bodies{Coded(40, U32(1) + U32(5) + Str("a.mp3"))} << l_default
                                                         << QStringList{} << l_lost("PM_TRANSFER_REQUEST") << false << QByteArray();
        QTest::newRow("41 accepted with the size") << Bodies{Coded(41, U32(7) + U8(1) + I64(99))} << l_default
                                                   << QStringList{"FileTransferResponse carol 7 true true 99 []"}
                                                   << l_kept("PM_TRANSFER_RESPONSE") << true << QByteArray();
        QTest::newRow("41 accepted without the size") << Bodies{Coded(41, U32(7) + U8(2) + QByteArray(5, '\x01'))} << l_default
                                                      << QStringList{"FileTransferResponse carol 7 true false 0 []"}
                                                      << l_kept("PM_TRANSFER_RESPONSE") << true << QByteArray();
        QTest::newRow("41 denied") << Bodies{Coded(41, U32(7) + U8(0) + Str("Cancelled"))} << l_default
                                   << QStringList{"FileTransferResponse carol 7 false false 0 [Cancelled]"}
                                   << l_kept("PM_TRANSFER_RESPONSE") << true << QByteArray();
        QTest::newRow("41 denied without a reason") << Bodies{Coded(41, U32(7) + U8(0))} << l_default << QStringList{}
                                                    << l_lost("PM_TRANSFER_RESPONSE") << false << QByteArray();
        QTest::newRow("41 without the accepted byte") << Bodies{Coded(41, U32(7))} << l_default << QStringList{}
                                                      << l_lost("PM_TRANSFER_RESPONSE") << false << QByteArray();
        QTest::newRow("43") << Bodies{Coded(43, Str("Music\\a.mp3"))} << l_default << QStringList{"QueueUploadRequested carol Music\\a.mp3"}
                            << l_kept("PM_QUEUE_UPLOAD") << true << QByteArray();
        QTest::newRow("43 name longer than allowed") << Bodies{Coded(43, U32(0x20001) + QByteArray(0x20001, 'a'))} << l_default
                                                     << QStringList{} << l_lost("PM_QUEUE_UPLOAD") << false << QByteArray();
        QTest::newRow("44") << Bodies{Coded(44, Str("a.mp3") + I32(3))} << l_default << QStringList{"DownloadPlaceInLine carol a.mp3 3"}
                            << l_kept("PM_UPLOAD_PLACE_IN_LINE") << true << QByteArray();
        QTest::newRow("44 place missing") << Bodies{Coded(44, Str("a.mp3"))} << l_default << QStringList{}
                                          << l_lost("PM_UPLOAD_PLACE_IN_LINE") << false << QByteArray();
        QTest::newRow("46") << Bodies{Coded(46, Str("a.mp3"))} << l_default << QStringList{"UploadFailed carol a.mp3"}
                            << l_kept("PM_UPLOAD_FAILED") << true << QByteArray();
        QTest::newRow("46 file missing") << Bodies{Coded(46)} << l_default << QStringList{} << l_lost("PM_UPLOAD_FAILED") << false
                                         << QByteArray();
        QTest::newRow("50") << Bodies{Coded(50, Str("a.mp3") + Str("File not shared."))} << l_default
                            << QStringList{"UploadDenied carol a.mp3 [File not shared.]"} << l_kept("PM_UPLOAD_DENIED") << true
                            << QByteArray();
        QTest::newRow("50 reason missing") << Bodies{Coded(50, Str("a.mp3"))} << l_default << QStringList{}
                                           << l_lost("PM_UPLOAD_DENIED") << false << QByteArray();

        // Codes without work are only logged.
        QTest::newRow("37, 51, 7 and 1 kept") << Bodies{Coded(37, "x"), Coded(51), Coded(7), Coded(1, "hi")} << l_default
                                              << QStringList{}
                                              << QStringList{l_received("PM_SHARED_FILES_IN_FOLDER"),
                                                             l_received("PM_UPLOAD_PLACE_IN_LINE_REQUEST"), l_received("7 (unknown)"),
                                                             l_received("PM_SAY")}
                                              << true << QByteArray();
        QTest::newRow("code missing") << Bodies{QByteArray("\x05\x00", 2)} << l_default << QStringList{}
                                      << QStringList{"1 Could not read message code on connection to user carol, disposing of socket"}
                                             + l_dropped
                                      << false << QByteArray();
        // The link stays usable after a message it keeps.
        QTest::newRow("one after the other") << Bodies{Coded(46, Str("a")), Coded(43, Str("b"))} << l_default
                                             << QStringList{"UploadFailed carol a", "QueueUploadRequested carol b"}
                                             << l_kept("PM_UPLOAD_FAILED") + l_kept("PM_QUEUE_UPLOAD") << true << QByteArray();
    }

    void codedMessages()
    {
        QFETCH(QList<QByteArray>, bodies);
        QFETCH(qulonglong, ceiling);
        QFETCH(QStringList, signalsEmitted);
        QFETCH(QStringList, lines);
        QFETCH(bool, kept);
        QFETCH(QByteArray, answer);

        PeerMessengerProbe::SetMaximumInflatedSize(M(), std::size_t(ceiling));
        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        // Share lists come as answers: each one is asked for first.
        QByteArray l_requests;
        QVERIFY(AskForShareLists(*lp_carol, bodies, l_requests));
        Send(*lp_carol, bodies);
        if (kept)
        {
            QVERIFY(lp_carol->WaitForReceived(l_requests.size() + answer.size()));
            QTest::qWait(20);
            QVERIFY(lp_carol->IsConnected());
            QCOMPARE(d.GetType("peer_socket")->GetItemCount(), std::size_t(1));
        }
        else
            QVERIFY(lp_carol->WaitForDisconnected());
        QCOMPARE(lp_carol->Received().toHex(), (l_requests + answer).toHex());
        QCOMPARE(mp_log->m_lines, lines);
        QCOMPARE(m_signals, signalsEmitted);
        lp_carol->Close();
    }

    // A share list is taken only as the answer to a request of ours: each request
    // lets one list in, the oldest request is used up first, and a request lapses
    // at the end of its lifetime. Any other list is dropped before it is inflated,
    // with one line; nothing is stored or emitted and the link stays.
    void expectedShareLists_data()
    {
        QTest::addColumn<QStringList>("steps"); // "ask USER AT" or "list AT", AT in ms
        QTest::addColumn<qint64>("lifetime");
        QTest::addColumn<QString>("taken");     // per list: + taken, - dropped

        const qint64 l_default = ExpectedShareLists::DEFAULT_LIFETIME;
        QTest::newRow("never asked") << QStringList{"list 0"} << l_default << "-";
        QTest::newRow("asked once, sent twice") << QStringList{"ask carol 0", "list 1000", "list 2000"} << l_default << "+-";
        QTest::newRow("asked twice") << QStringList{"ask carol 0", "ask carol 0", "list 1000", "list 2000", "list 3000"}
                                     << l_default << "++-";
        QTest::newRow("asked of another user") << QStringList{"ask dave 0", "list 1000"} << l_default << "-";
        QTest::newRow("asked after the list came") << QStringList{"list 0", "ask carol 1000", "list 2000"} << l_default << "-+";
        QTest::newRow("last moment") << QStringList{"ask carol 0", "list 599999"} << l_default << "+";
        QTest::newRow("ten minutes on") << QStringList{"ask carol 0", "list 600000"} << l_default << "-";
        // Had the newer request been used up, the older one would have lapsed by
        // the second list.
        QTest::newRow("oldest request first") << QStringList{"ask carol 0", "ask carol 300000", "list 360000", "list 720000"}
                                              << l_default << "++";
        QTest::newRow("a lapsed request lets nothing in")
            << QStringList{"ask carol 0", "ask carol 300000", "list 700000", "list 710000"} << l_default << "+-";
        QTest::newRow("lowered lifetime") << QStringList{"ask carol 0", "list 999", "ask carol 1000", "list 2000"} << qint64(1000)
                                          << "+-";
    }

    void expectedShareLists()
    {
        QFETCH(QStringList, steps);
        QFETCH(qint64, lifetime);
        QFETCH(QString, taken);

        const QDateTime l_start = QDateTime::currentDateTime();
        m_now = l_start;
        PeerMessengerProbe::SetClock(M(), [this] { return m_now; });
        PeerMessengerProbe::SetShareListLifetime(M(), lifetime);
        m_inflated = 0;
        PeerMessengerProbe::SetInflater(M(), [this](BodyInflater& io_inflater, std::size_t i_size) {
            ++m_inflated;
            return io_inflater.InflateTo(i_size);
        });

        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        const QString l_received = "1 Received PM_SHARED_FILE_LIST message from user carol";
        const QString l_list = "UserShare carol " + ShareMapText() + " " + TableText();
        QString l_outcomes;
        int l_taken = 0;
        for (const QString& l_step : steps)
        {
            const QStringList l_words = l_step.split(' ');
            m_now = l_start.addMSecs(l_words.last().toLongLong());
            if (l_words.first() == "ask")
            {
                M().GetUserSharedFiles(l_words[1].toStdString());
                continue;
            }
            mp_log->m_lines.clear();
            m_signals.clear();
            const std::size_t l_folders = d.GetType("user_share_folder")->GetItemCount();
            Send(*lp_carol, {Compressed(5, ShareMap())});
            QTest::qWait(20);
            QVERIFY(lp_carol->IsConnected());
            if (m_signals == QStringList{l_list})
            {
                QCOMPARE(mp_log->m_lines, QStringList{l_received});
                l_outcomes += '+';
                ++l_taken;
            }
            else
            {
                QCOMPARE(m_signals, QStringList());
                QCOMPARE(mp_log->m_lines, QStringList({l_received, "1 Share list from user carol was not asked for, dropping it"}));
                QCOMPARE(d.GetType("user_share_folder")->GetItemCount(), l_folders);
                l_outcomes += '-';
            }
        }
        QCOMPARE(l_outcomes, taken);
        QCOMPARE(m_inflated, l_taken);
        QCOMPARE(d.GetType("peer_socket")->GetItemCount(), std::size_t(1));

        // What was asked of a user without a link waits for one; none comes here.
        d.GetType("unsent_message")->GetItems().Remove();
        d.GetType("indirect_connect_to_peer_request")->GetItems().Remove();
        d.GetType("connect_to_peer_request")->GetItems().Remove();
        lp_carol->Close();
    }

    // Search replies (9) become a `search_results` item per reply and a
    // `search_result` item per file not already held from the same user.
    void searchReplies_data()
    {
        QTest::addColumn<QList<QByteArray>>("plains");
        QTest::addColumn<QString>("heldFrom"); // another user's held reply of the first file
        QTest::addColumn<bool>("kept");
        QTest::addColumn<int>("emitted");
        QTest::addColumn<QStringList>("results");
        using Plains = QList<QByteArray>;

        const QByteArray l_a = Record("Music\\Blue\\01.mp3", 4012345, "mp3", {{0, 320}, {1, 200}, {2, 0}});
        const QByteArray l_b = Record("Music/Other/02.mp3", 5, "mp3", {{2, 5}, {9, 1}});
        const QString l_aText = "Music\\Blue|01.mp3|4012345|320|200|cbr";
        const QString l_bText = "Music/Other|02.mp3|5|-|-|vbr";

        QTest::newRow("one file with its attributes") << Plains{Reply("carol", 77, {l_a})} << QString() << true << 1
                                                      << QStringList{"carol yes 100 2: " + l_aText};
        QTest::newRow("vbr and an unknown attribute") << Plains{Reply("carol", 77, {l_b})} << QString() << true << 1
                                                      << QStringList{"carol yes 100 2: " + l_bText};
        QTest::newRow("ends after the file list") << Plains{Reply("carol", 77, {l_a}, {})} << QString() << true << 1
                                                  << QStringList{"carol no 0 0: " + l_aText};
        QTest::newRow("ends inside the speed") << Plains{Reply("carol", 77, {l_a}, U8(1) + QByteArray(2, '\x01'))} << QString()
                                               << true << 1 << QStringList{"carol yes 0 0: " + l_aText};
        QTest::newRow("reply under another user's name") << Plains{Reply("mallory", 77, {l_a})} << QString() << false << 0
                                                         << QStringList{};
        QTest::newRow("token of no search of ours") << Plains{Reply("carol", 78, {l_a})} << QString() << true << 0 << QStringList{};
        QTest::newRow("same path twice in one reply") << Plains{Reply("carol", 77, {l_a, l_a})} << QString() << true << 1
                                                      << QStringList{"carol yes 100 2: " + l_aText + "; " + l_aText};
        QTest::newRow("a later reply leaves out what is held") << Plains{Reply("carol", 77, {l_a}), Reply("carol", 77, {l_a, l_b})}
                                                               << QString() << true << 2
                                                               << QStringList{"carol yes 100 2: " + l_bText, "carol yes 100 2: " + l_aText};
        QTest::newRow("a later reply with nothing new") << Plains{Reply("carol", 77, {l_a}), Reply("carol", 77, {l_a}, {})}
                                                        << QString() << true << 1 << QStringList{"carol yes 100 2: " + l_aText};
        QTest::newRow("held by another user") << Plains{Reply("carol", 77, {l_a})} << "dave" << true << 1
                                              << QStringList{"carol yes 100 2: " + l_aText, "dave - - -: Music\\Blue|01.mp3|-|-|-|-"};
        // Attribute values are signed 32-bit numbers, whatever their bits.
        QTest::newRow("signed attribute values")
            << Plains{Reply("carol", 77, {Record("Music\\01.mp3", 1, "mp3", {{0, 0xFFFFFFFF}, {1, 0x80000000}})})} << QString()
            << true << 1 << QStringList{"carol yes 100 2: Music|01.mp3|1|-1|-2147483648|-"};
        QTest::newRow("more files than allowed") << Plains{Str("carol") + U32(77) + U32(0x20001)} << QString() << false << 0
                                                 << QStringList{};
        QTest::newRow("file list cut short") << Plains{Str("carol") + U32(77) + U32(2) + l_a} << QString() << false << 0
                                             << QStringList{};
        QTest::newRow("token missing") << Plains{Str("carol")} << QString() << false << 0 << QStringList{};
    }

    void searchReplies()
    {
        QFETCH(QList<QByteArray>, plains);
        QFETCH(QString, heldFrom);
        QFETCH(bool, kept);
        QFETCH(int, emitted);
        QFETCH(QStringList, results);

        ItemPtr l_request = d.GetType("search_request")->NewItem(77u);
        if (!heldFrom.isEmpty())
        {
            ItemPtr l_held = d.GetType("search_results")->NewItem();
            l_held.Connect(l_request);
            l_held.Connect(d.GetType("user")->GetItem(heldFrom.toStdString()));
            ItemPtr l_result = d.GetType("search_result")->NewItem();
            l_result.Connect(l_held);
            l_result.Connect(d.GetType("search_result_file_name")->GetItem("01.mp3"));
            l_result.Connect(d.GetType("search_result_file_folder")->GetItem("Music\\Blue"));
        }
        const std::size_t l_heldCount = d.GetType("search_results")->GetItemCount();

        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        SendSearchReplies(*lp_carol, plains);
        if (kept)
        {
            QTest::qWait(20);
            QVERIFY(lp_carol->IsConnected());
        }
        else
            QVERIFY(lp_carol->WaitForDisconnected());

        QCOMPARE(m_searchResults.size(), emitted);
        for (ItemPtr l_results : m_searchResults)
            QVERIFY(l_results.IsConnected(l_request));
        QCOMPARE(DescribeResults(l_request), results);
        // The later pieces read these values as signed numbers.
        for (Item* lp_result : d.GetType("search_result")->GetItems())
            for (const char* lp_type : {"bitrate", "length_seconds"})
            {
                ItemPtr l_value = ItemPtr(lp_result).HasItem(lp_type);
                if (!l_value.IsNull())
                    QCOMPARE(QString::number(l_value.AsInt()), Text(l_value->GetValue()));
            }
        // Nothing is left over from a reply that made no results.
        QCOMPARE(d.GetType("search_results")->GetItemCount(), l_heldCount + std::size_t(emitted));
        lp_carol->Close();
    }

    // A reply's files past the bound, and a user's files past the bound held for
    // one search, are read (the fields after the list still count) but create
    // nothing, with one line per reply.
    void searchReplyBound_data()
    {
        QTest::addColumn<QList<QByteArray>>("plains");
        QTest::addColumn<int>("held77"); // carol's results held for search 77
        QTest::addColumn<int>("held78");
        QTest::addColumn<QString>("range77"); // the first and last file name held for 77
        QTest::addColumn<QString>("tail");    // free slot, speed and queue of every reply held
        QTest::addColumn<QStringList>("notes");
        QTest::addColumn<int>("emitted");
        using Plains = QList<QByteArray>;

        const int l_bound = int(PeerMessenger::MAXIMUM_SEARCH_RESULTS_HELD);
        auto l_files = [](int i_first, int i_count) {
            QList<QByteArray> l_records;
            for (int l_index = i_first; l_index < i_first + i_count; ++l_index)
                l_records << Record(QString("Bound\\f%1.mp3").arg(l_index, 5, 10, QChar('0')).toLatin1(), l_index);
            return l_records;
        };
        auto l_name = [](int i_index) { return QString("f%1.mp3").arg(i_index, 5, 10, QChar('0')); };
        auto l_note = [l_bound](int i_listed, int i_left) {
            return QString("1 Search reply from user carol lists %1 files, %2 of them left out: at most %3 are taken from one reply "
                           "or held for one search and user")
                .arg(i_listed)
                .arg(i_left)
                .arg(l_bound);
        };
        const QString l_full = l_name(0) + ".." + l_name(l_bound - 1);

        QTest::newRow("a reply at the bound") << Plains{Reply("carol", 77, l_files(0, l_bound))} << l_bound << 0 << l_full
                                              << "yes 100 2" << QStringList{} << 1;
        QTest::newRow("one past the bound, the fields after the list read")
            << Plains{Reply("carol", 77, l_files(0, l_bound + 1), U8(0) + I32(300) + I32(7) + U32(0))} << l_bound << 0 << l_full
            << "no 300 7" << QStringList{l_note(l_bound + 1, 1)} << 1;
        QTest::newRow("three times the bound") << Plains{Reply("carol", 77, l_files(0, 3 * l_bound))} << l_bound << 0 << l_full
                                               << "yes 100 2" << QStringList{l_note(3 * l_bound, 2 * l_bound)} << 1;
        QTest::newRow("a second reply fills up to the bound")
            << Plains{Reply("carol", 77, l_files(0, 600)), Reply("carol", 77, l_files(600, 600))} << l_bound << 0 << l_full
            << "yes 100 2" << QStringList{l_note(600, 200)} << 2;
        // Dropped once its head is read: how many files it lists is never known.
        QTest::newRow("a full search takes nothing more")
            << Plains{Reply("carol", 77, l_files(0, l_bound)), Reply("carol", 77, l_files(l_bound, 1))} << l_bound << 0 << l_full
            << "yes 100 2"
            << QStringList{UserFullNote("77", l_bound)}
            << 1;
        // Of the second reply's first records, those held already are left out as
        // always and take no room; the new ones fill it.
        QTest::newRow("files held already take no room")
            << Plains{Reply("carol", 77, l_files(0, 500)), Reply("carol", 77, l_files(0, 1500))} << l_bound << 0 << l_full
            << "yes 100 2" << QStringList{l_note(1500, 500)} << 2;
        QTest::newRow("another search has a bound of its own")
            << Plains{Reply("carol", 77, l_files(0, l_bound)), Reply("carol", 78, l_files(l_bound, 10))} << l_bound << 10 << l_full
            << "yes 100 2" << QStringList{} << 2;
    }

    void searchReplyBound()
    {
        QFETCH(QList<QByteArray>, plains);
        QFETCH(int, held77);
        QFETCH(int, held78);
        QFETCH(QString, range77);
        QFETCH(QString, tail);
        QFETCH(QStringList, notes);
        QFETCH(int, emitted);

        ItemPtr l_request = d.GetType("search_request")->NewItem(77u);
        ItemPtr l_other = d.GetType("search_request")->NewItem(78u);
        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        SendSearchReplies(*lp_carol, plains);
        QTest::qWait(20);
        QVERIFY(lp_carol->IsConnected());

        QCOMPARE(m_searchResults.size(), emitted);
        // The names of the files held for a search.
        auto l_held = [](ItemPtr i_request) {
            QStringList l_names;
            for (Item* lp_result : i_request.GetItems("search_results").GetItems("search_result"))
                l_names << ValueOf(lp_result, "search_result_file_name");
            l_names.sort();
            return l_names;
        };
        const QStringList l_names = l_held(l_request);
        QCOMPARE(l_names.size(), held77);
        QCOMPARE(l_names.first() + ".." + l_names.last(), range77);
        QCOMPARE(l_held(l_other).size(), held78);
        for (Item* lp_results : d.GetType("search_results")->GetItems())
        {
            ItemPtr l_results(lp_results);
            QCOMPARE(ValueOf(l_results, "user") + " " + ValueOf(l_results, "search_results_user_available") + " "
                         + ValueOf(l_results, "search_results_user_speed") + " " + ValueOf(l_results, "search_results_uploads_in_queue"),
                     "carol " + tail);
        }
        QCOMPARE(mp_log->m_lines.filter("Search reply from user"), notes);
        // A reply that made nothing leaves nothing behind.
        QCOMPARE(d.GetType("search_results")->GetItemCount(), std::size_t(emitted));
        QCOMPARE(d.GetType("search_result")->GetItemCount(), std::size_t(held77 + held78));
        lp_carol->Close();
    }

    // A search reply is judged by its head before more of it is inflated, and its
    // plain body has a ceiling of its own: a small frame that inflates to hundreds
    // of megabytes costs no more than its head when it answers no search of ours,
    // and no more than the ceiling when it does. The files whole within the ceiling
    // are taken, what follows them counts as missing, and the link stays.
    void searchReplyCeiling_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qulonglong>("ceiling"); // 0: the client's own
        QTest::addColumn<bool>("kept");
        QTest::addColumn<int>("results");
        QTest::addColumn<QString>("tail"); // of the reply held, "-" for none
        QTest::addColumn<bool>("noted");   // the line about the ceiling
        QTest::addColumn<qulonglong>("inflatedAtMost");

        const std::size_t l_zeros = 300u * 1024u * 1024u;
        const QByteArray l_carol = Str("carol") + U32(999999);
        QTest::newRow("a bomb answering no search of ours")
            << U32(9) + DeflateZeros(l_zeros, l_carol) << kLoweredReplyCeiling
            << true << 0 << "-" << false << qulonglong(l_carol.size());
        const QByteArray l_mal = Str("mal") + U32(77);
        QTest::newRow("a bomb under another user's name")
            << U32(9) + DeflateZeros(l_zeros, l_mal) << kLoweredReplyCeiling
            << false << 0 << "-" << false << qulonglong(l_mal.size());
        QTest::newRow("a bomb answering a search of ours")
            << U32(9) + DeflateZeros(l_zeros, Str("carol") + U32(77) + U32(2) + Record("Bomb\\a.mp3", 1) + Record("Bomb\\b.mp3", 2))
            << kLoweredReplyCeiling << true << 2 << "no 0 0" << true << kLoweredReplyCeiling;

        // Records of 35 bytes after a head and count of 17 bytes: 28 are whole within
        // 1 KiB.
        QList<QByteArray> l_records;
        for (int l_index = 0; l_index < 100; ++l_index)
            l_records << Record(QString("Cut\\f%1.mp3").arg(l_index, 5, 10, QChar('0')).toLatin1(), l_index);
        QTest::newRow("the ceiling cuts the list") << Compressed(9, Reply("carol", 77, l_records)) << qulonglong(1024) << true << 28
                                                   << "no 0 0" << true << qulonglong(1024);
        QTest::newRow("a list that ends at the ceiling")
            << Compressed(9, Reply("carol", 77, l_records.mid(0, 2), U8(1) + I32(100) + I32(2) + U32(0)))
            << qulonglong(Reply("carol", 77, l_records.mid(0, 2)).size()) << true << 2 << "yes 100 2" << false
            << qulonglong(Reply("carol", 77, l_records.mid(0, 2)).size());

        // 1,000 records of 1,100 bytes after a head and count of 17 bytes: 953 are
        // whole within a megabyte.
        QList<QByteArray> l_long;
        for (int l_index = 0; l_index < 1000; ++l_index)
            l_long << Record("Long\\" + QByteArray(1065, 'x') + QString("%1.mp3").arg(l_index, 5, 10, QChar('0')).toLatin1(), l_index);
        QCOMPARE(l_long.first().size(), 1100);
        QTest::newRow("the client's own ceiling cuts a reply past a megabyte")
            << Compressed(9, Reply("carol", 77, l_long)) << qulonglong(0) << true
            << int((PeerMessenger::MAXIMUM_SEARCH_REPLY_SIZE - 17) / 1100) << "no 0 0" << true
            << qulonglong(PeerMessenger::MAXIMUM_SEARCH_REPLY_SIZE);
    }

    void searchReplyCeiling()
    {
        QFETCH(QByteArray, body);
        QFETCH(qulonglong, ceiling);
        QFETCH(bool, kept);
        QFETCH(int, results);
        QFETCH(QString, tail);
        QFETCH(bool, noted);
        QFETCH(qulonglong, inflatedAtMost);

        d.GetType("search_request")->NewItem(77u);
        if (ceiling != 0)
            PeerMessengerProbe::SetMaximumSearchReplySize(M(), std::size_t(ceiling));
        else
            ceiling = PeerMessenger::MAXIMUM_SEARCH_REPLY_SIZE;
        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        Send(*lp_carol, {body});
        if (kept)
        {
            QTest::qWait(20);
            QVERIFY(lp_carol->IsConnected());
        }
        else
            QVERIFY(lp_carol->WaitForDisconnected());

        QVERIFY2(PeerMessengerProbe::GetLastInflatedBody(M()) <= inflatedAtMost,
                 qPrintable(QString::number(PeerMessengerProbe::GetLastInflatedBody(M()))));
        QCOMPARE(d.GetType("search_result")->GetItemCount(), std::size_t(results));
        QCOMPARE(m_searchResults.size(), results > 0 ? 1 : 0);
        for (ItemPtr l_results : m_searchResults)
            QCOMPARE(ValueOf(l_results, "search_results_user_available") + " " + ValueOf(l_results, "search_results_user_speed") + " "
                         + ValueOf(l_results, "search_results_uploads_in_queue"),
                     tail);
        const QStringList l_notes = mp_log->m_lines.filter("inflates to more than");
        QCOMPARE(l_notes, noted ? QStringList{CeilingNote(ceiling)} : QStringList{});
        lp_carol->Close();
    }

    // A reply to a search that already holds all it may from that user, or all it
    // may over all users, is dropped once its head is read: however far its body
    // would inflate, nothing more of it is inflated or read, and the link stays. A
    // full user is named for each reply dropped; a full search was named once, by
    // the reply that filled it.
    void fullSearchReplies_data()
    {
        QTest::addColumn<int>("bound");             // results held for one search
        QTest::addColumn<QList<QByteArray>>("fill"); // carol's replies first
        QTest::addColumn<QByteArray>("body");       // then this one
        QTest::addColumn<qulonglong>("inflatedAtMost");
        QTest::addColumn<int>("added"); // results the body adds
        QTest::addColumn<QStringList>("notes");
        using Plains = QList<QByteArray>;

        auto l_files = [](const char* ip_folder, int i_count) {
            QList<QByteArray> l_records;
            for (int l_index = 0; l_index < i_count; ++l_index)
                l_records << Record(QByteArray(ip_folder) + "\\" + QByteArray::number(l_index) + ".mp3", l_index);
            return l_records;
        };
        const QByteArray l_head = Str("carol") + U32(77);
        const QByteArray l_bomb = U32(9) + DeflateZeros(16u * 1024u * 1024u, l_head + U32(1) + Record("Bomb\\a.mp3", 1));
        const QStringList l_userFull{UserFullNote("77", 1000)};
        const int l_many = 25000;

        QTest::newRow("a bomb to a user who holds all a user may")
            << l_many << Plains{Reply("carol", 77, l_files("Full", 1000))} << l_bomb << qulonglong(l_head.size()) << 0 << l_userFull;
        QTest::newRow("a plain reply to a user who holds all a user may")
            << l_many << Plains{Reply("carol", 77, l_files("Full", 600)), Reply("carol", 77, l_files("More", 400))}
            << Compressed(9, Reply("carol", 77, l_files("New", 1))) << qulonglong(l_head.size()) << 0 << l_userFull;
        QTest::newRow("a bomb to a search that holds all it may")
            << 25 << Plains{Reply("carol", 77, l_files("Full", 25))} << l_bomb << qulonglong(l_head.size()) << 0 << QStringList{};
        // The room is the search's and the user's for that search alone.
        QTest::newRow("a bomb from a user who is full for another search")
            << l_many << Plains{Reply("carol", 78, l_files("Full", 1000))} << l_bomb << kLoweredReplyCeiling << 1
            << QStringList{CeilingNote(kLoweredReplyCeiling)};
        QTest::newRow("a bomb to another search that is full")
            << 25 << Plains{Reply("carol", 78, l_files("Full", 25))} << l_bomb << kLoweredReplyCeiling << 1
            << QStringList{CeilingNote(kLoweredReplyCeiling)};
    }

    void fullSearchReplies()
    {
        QFETCH(int, bound);
        QFETCH(QList<QByteArray>, fill);
        QFETCH(QByteArray, body);
        QFETCH(qulonglong, inflatedAtMost);
        QFETCH(int, added);
        QFETCH(QStringList, notes);

        PeerMessengerProbe::SetMaximumResultsPerSearch(M(), std::size_t(bound));
        PeerMessengerProbe::SetMaximumSearchReplySize(M(), kLoweredReplyCeiling);
        d.GetType("search_request")->NewItem(77u);
        d.GetType("search_request")->NewItem(78u);
        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        SendSearchReplies(*lp_carol, fill);
        const std::size_t l_held = d.GetType("search_result")->GetItemCount();
        const qsizetype l_emitted = m_searchResults.size();
        QCOMPARE(l_emitted, fill.size());
        mp_log->m_lines.clear();

        Send(*lp_carol, {body});
        // The link reads on, and what came after the reply shows it has been handled.
        Send(*lp_carol, {Coded(46, Str("a"))});
        QCOMPARE(m_signals, QStringList{"UploadFailed carol a"});
        QVERIFY2(PeerMessengerProbe::GetLastInflatedBody(M()) <= inflatedAtMost,
                 qPrintable(QString::number(PeerMessengerProbe::GetLastInflatedBody(M()))));
        QCOMPARE(d.GetType("search_result")->GetItemCount(), l_held + std::size_t(added));
        QCOMPARE(m_searchResults.size(), l_emitted + (added > 0 ? 1 : 0));
        QCOMPARE(mp_log->m_lines,
                 QStringList{"1 Received PM_FILE_SEARCH_RESULT message from user carol"} + notes
                     + QStringList{"1 Received PM_UPLOAD_FAILED message from user carol"});
        lp_carol->Close();
    }

    // Bodies nobody reads are thrown away as they arrive, and a search reply is kept
    // only as far as its ceiling can use; whatever a frame made the link hold is
    // given back once the frame has been handled. What is logged and kept is as for
    // any frame of the code.
    void heldBytes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("dropped"); // the line after the received one, if any
        QTest::addColumn<int>("emitted");
        QTest::addColumn<qlonglong>("stored"); // the most a frame may hold, -1 for whole

        const qsizetype l_frame = PeerMessenger::MAXIMUM_FRAME_LENGTH;
        auto l_padded = [](const QByteArray& i_body, qsizetype i_size) { return i_body + QByteArray(i_size - i_body.size(), 'x'); };
        const qlonglong l_small = MemStream::INITIAL_SIZE;
        QTest::newRow("an unasked 64 MiB list") << l_padded(U32(5), l_frame) << false << "PM_SHARED_FILE_LIST"
                                                << "1 Share list from user carol was not asked for, dropping it" << 0 << l_small;
        QTest::newRow("64 MiB asking for our list") << l_padded(U32(4), l_frame) << false << "PM_GET_SHARED_FILE_LIST" << QString() << 0
                                                    << l_small;
        QTest::newRow("64 MiB of an unknown code") << l_padded(U32(7), l_frame) << false << "7 (unknown)" << QString() << 0 << l_small;
        QTest::newRow("64 MiB of a code nobody reads") << l_padded(U32(37), l_frame) << false << "PM_SHARED_FILES_IN_FOLDER" << QString()
                                                       << 0 << l_small;
        QTest::newRow("a search reply with 64 MiB after its stream")
            << l_padded(Compressed(9, Reply("carol", 77, {Record("Held\\a.mp3", 1)})), l_frame) << false << "PM_FILE_SEARCH_RESULT"
            << QString() << 1 << qlonglong(4 + compressBound(kLoweredReplyCeiling));
        QTest::newRow("an asked-for list with 2 MiB after its stream")
            << l_padded(Compressed(5, ShareMap()), 2 * 1024 * 1024) << true << "PM_SHARED_FILE_LIST" << QString() << 1 << qlonglong(-1);
    }

    void heldBytes()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, asked);
        QFETCH(QString, name);
        QFETCH(QString, dropped);
        QFETCH(int, emitted);
        QFETCH(qlonglong, stored);

        d.GetType("search_request")->NewItem(77u);
        PeerMessengerProbe::SetMaximumSearchReplySize(M(), kLoweredReplyCeiling);
        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        QByteArray l_requests;
        QVERIFY(AskForShareLists(*lp_carol, asked ? QList<QByteArray>{body} : QList<QByteArray>{}, l_requests));
        QTcpSocket* lp_link = LinkSocket();
        QVERIFY(lp_link != nullptr);
        // What this row's frame makes the link hold, whatever earlier rows held.
        PeerMessengerProbe::ResetLargestReadBuffer(M());

        QStringList l_lines{"1 Received " + name + " message from user carol"};
        if (!dropped.isEmpty())
            l_lines << dropped;
        SendLarge(*lp_carol, body, l_lines.size());
        QTest::qWait(20);
        QVERIFY(lp_carol->IsConnected());
        QCOMPARE(mp_log->m_lines, l_lines);
        QCOMPARE(m_signals.size() + m_searchResults.size(), emitted);
        if (stored < 0)
            QVERIFY(PeerMessengerProbe::GetLargestReadBuffer(M()) >= body.size());
        else
            QVERIFY2(PeerMessengerProbe::GetLargestReadBuffer(M()) <= stored,
                     qPrintable(QString::number(PeerMessengerProbe::GetLargestReadBuffer(M()))));
        QVERIFY2(PeerMessengerProbe::GetReadBufferSize(M(), lp_link) <= PeerMessenger::MAXIMUM_IDLE_READ_BUFFER,
                 qPrintable(QString::number(PeerMessengerProbe::GetReadBufferSize(M(), lp_link))));

        // The link reads on as before.
        Send(*lp_carol, {Coded(46, Str("a"))});
        QCOMPARE(m_signals.last(), "UploadFailed carol a");
        lp_carol->Close();
    }

    // Each code whose fields are read keeps no more of a frame than its largest
    // well-formed body: that body is handled whole, and in a 64 MiB frame the same
    // fields are handled while the bytes past them are thrown away as they come.
    void largestBodies_data()
    {
        QTest::addColumn<QByteArray>("body");     // every string at the length limit
        QTest::addColumn<QString>("emitted");
        QTest::addColumn<qlonglong>("frameLength"); // the body padded to this, 0: as it is

        const int l_limit = int(InputStream::MAXIMUM_LENGTH);
        const QByteArray l_file(l_limit, 'f');
        const QByteArray l_other(l_limit, 'r');
        const QString l_fileText = QString::fromLatin1(l_file);
        const QString l_otherText = QString::fromLatin1(l_other);
        struct Row
        {
            const char* mp_name;
            QByteArray m_body;
            QString m_emitted;
        };
        const QList<Row> l_rows = {
            {"36 folder request", Coded(36, U32(12) + Str(l_file)), "SharedFilesInFolderRequested carol 12 " + l_fileText},
            {"40 transfer request", Coded(40, I32(1) + U32(7) + Str(l_file) + I64(123)),
             "FileTransferRequested carol 1 7 " + l_fileText + " 123"},
            {"41 refused transfer", Coded(41, U32(7) + U8(0) + Str(l_other)),
             "FileTransferResponse carol 7 false false 0 [" + l_otherText + "]"},
            {"43 queue upload", Coded(43, Str(l_file)), "QueueUploadRequested carol " + l_fileText},
            {"44 place in line", Coded(44, Str(l_file) + I32(5)), "DownloadPlaceInLine carol " + l_fileText + " 5"},
            {"46 upload failed", Coded(46, Str(l_file)), "UploadFailed carol " + l_fileText},
            {"50 upload denied", Coded(50, Str(l_file) + Str(l_other)), "UploadDenied carol " + l_fileText + " [" + l_otherText + "]"},
        };
        for (const Row& l_row : l_rows)
        {
            QTest::addRow("%s, largest", l_row.mp_name) << l_row.m_body << l_row.m_emitted << qlonglong(0);
            QTest::addRow("%s, in a 64 MiB frame", l_row.mp_name)
                << l_row.m_body << l_row.m_emitted << qlonglong(PeerMessenger::MAXIMUM_FRAME_LENGTH);
        }
    }

    void largestBodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, emitted);
        QFETCH(qlonglong, frameLength);

        // The ceiling is the layout's largest body, to the byte.
        const quint32 l_code = qFromLittleEndian<quint32>(body.constData());
        QCOMPARE(qsizetype(PeerCodec::LargestBody(l_code)), body.size());
        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        PeerMessengerProbe::ResetLargestReadBuffer(M());

        const QByteArray l_frame = frameLength == 0 ? body : body + QByteArray(qsizetype(frameLength) - body.size(), 'x');
        SendLarge(*lp_carol, l_frame, 1);
        QCOMPARE(m_signals, QStringList{emitted});
        QVERIFY2(PeerMessengerProbe::GetLargestReadBuffer(M()) <= body.size(),
                 qPrintable(QString::number(PeerMessengerProbe::GetLargestReadBuffer(M()))));

        // The link reads on, in step.
        Send(*lp_carol, {Coded(46, Str("after"))});
        QCOMPARE(m_signals.last(), "UploadFailed carol after");
        lp_carol->Close();
    }

    // Compressed frames that came in one burst are all handled, in order, but one a
    // turn of the event loop: a frame another link sends meanwhile is handled
    // between them, not after the whole burst. A link that closes behind its burst
    // still has every frame of it handled.
    void compressedBurstLeavesRoomForOthers_data()
    {
        QTest::addColumn<bool>("closes");
        QTest::newRow("the link stays") << false;
        QTest::newRow("the link closes behind the burst") << true;
    }

    void compressedBurstLeavesRoomForOthers()
    {
        QFETCH(bool, closes);
        d.GetType("search_request")->NewItem(77u);
        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        auto lp_dave = RawPeer::Link(m_port, "dave", [] { return d.GetType("peer_socket")->GetItemCount() == 2; });
        QVERIFY(lp_dave);
        QTcpSocket* lp_carolLink = M().FindSocket(PeerScene::LinkOf("carol"));
        QTcpSocket* lp_daveLink = M().FindSocket(PeerScene::LinkOf("dave"));
        QVERIFY(lp_carolLink != nullptr && lp_daveLink != nullptr);

        QStringList l_order;
        bool l_daveWritten = false;
        const QByteArray l_daveFrame = RawPeer::Frame(Coded(46, Str("between")));
        QMetaObject::Connection l_results = connect(&M(), &PeerMessenger::SearchResults, this, [&](ItemPtr i_results) {
            l_order << ValueOf(ItemPtr(*i_results.GetItems("search_result").begin()), "search_result_file_name");
            // While the first reply is handled, dave's frame comes in.
            if (!l_daveWritten)
            {
                l_daveWritten = true;
                lp_dave->Write(l_daveFrame);
                QVERIFY(RawPeer::WaitForUnread(lp_daveLink, int(l_daveFrame.size())));
            }
        });
        QMetaObject::Connection l_failed =
            connect(&M(), &PeerMessenger::UploadFailed, this, [&](std::string, std::string i_file) { l_order << Latin1(i_file); });

        // The whole burst waits in the system before the read loop sees any of it.
        const int l_replies = 20;
        QByteArray l_burst;
        QStringList l_expected;
        for (int l_index = 0; l_index < l_replies; ++l_index)
        {
            const QByteArray l_name = "Burst " + QByteArray::number(l_index) + ".mp3";
            l_burst += RawPeer::Frame(Compressed(9, Reply("carol", 77, {Record("Music\\" + l_name, 1000 + l_index)})));
            l_expected << QString::fromLatin1(l_name);
        }
        lp_carol->Write(l_burst);
        if (closes)
            lp_carol->Close();
        QVERIFY(RawPeer::WaitForUnread(lp_carolLink, int(l_burst.size())));
        QTRY_COMPARE(l_order.size(), l_replies + 1);
        disconnect(l_results);
        disconnect(l_failed);

        const qsizetype l_between = l_order.indexOf("between");
        QVERIFY2(l_between > 0 && l_between < l_replies, qPrintable(l_order.join(", ")));
        l_order.removeAt(l_between);
        QCOMPARE(l_order, l_expected);
        lp_dave->Close();
        lp_carol->Close();
    }

    // Whether an asked-for list is taken is settled when its frame begins: a large
    // list that starts arriving before its request lapses is taken, however long
    // the rest takes.
    void shareListStartsBeforeItsLapse()
    {
        const QDateTime l_start = QDateTime::currentDateTime();
        m_now = l_start;
        PeerMessengerProbe::SetClock(M(), [this] { return m_now; });
        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        const QByteArray l_body = Compressed(5, ShareMap());
        QByteArray l_requests;
        QVERIFY(AskForShareLists(*lp_carol, {l_body}, l_requests));
        QTcpSocket* lp_link = LinkSocket();
        QVERIFY(lp_link != nullptr);

        const QByteArray l_frame = RawPeer::Frame(l_body);
        const qsizetype l_first = 4 + l_body.size() / 2;
        m_now = l_start.addMSecs(ExpectedShareLists::DEFAULT_LIFETIME - 1);
        lp_carol->Write(l_frame.left(l_first));
        QVERIFY(QTest::qWaitFor([&] { return PeerMessengerProbe::GetFrameBytesRead(M(), lp_link) == l_first - 4; }, kPatientWaitMs));
        m_now = l_start.addMSecs(ExpectedShareLists::DEFAULT_LIFETIME + 60000);
        const qsizetype l_before = mp_log->m_lines.size();
        lp_carol->Write(l_frame.mid(l_first));
        QVERIFY(QTest::qWaitFor([&] { return mp_log->m_lines.size() > l_before; }, kPatientWaitMs));
        QTest::qWait(20);
        QCOMPARE(mp_log->m_lines, QStringList{"1 Received PM_SHARED_FILE_LIST message from user carol"});
        QCOMPARE(m_signals, QStringList{"UserShare carol " + ShareMapText() + " " + TableText()});
        QVERIFY(lp_carol->IsConnected());
        lp_carol->Close();
    }

    // At most so many files are taken from one received list: the records past the
    // bound are read past (the table after them still counts) and create nothing,
    // with one line; folders that begin past it are left out too.
    void shareListBound_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QString>("taken");
        QTest::addColumn<QString>("note");

        const QByteArray l_table = U32(1) + I32(3) + Str("bitrate");
        auto l_plain = [&](const QList<QByteArray>& i_folders) {
            QByteArray l_bytes = U32(quint32(i_folders.size()));
            for (const QByteArray& l_folder : i_folders)
                l_bytes += l_folder;
            return l_bytes + l_table;
        };
        auto l_record = [](int i_index) { return Record(QString("%1.mp3").arg(i_index).toLatin1(), i_index); };
        auto l_map = [](const QList<QPair<std::string, QList<int>>>& i_folders) {
            FileInfoMap l_share;
            for (const auto& l_folder : i_folders)
            {
                FileInfoSet& l_files = l_share[l_folder.first];
                for (int l_index : l_folder.second)
                    l_files.insert(File(std::to_string(l_index) + ".mp3", l_index));
            }
            return Text(Render(l_share));
        };
        auto l_note = [](int i_left) {
            return QString("1 Share list from user carol lists more than the 3 files taken from one list, %1 left out").arg(i_left);
        };

        QTest::newRow("at the bound") << l_plain({Folder("A", {l_record(1), l_record(2)}), Folder("B", {l_record(3)})})
                                      << l_map({{"A", {1, 2}}, {"B", {3}}}) << QString();
        QTest::newRow("one record over the bound")
            << l_plain({Folder("A", {l_record(1), l_record(2)}), Folder("B", {l_record(3), l_record(4)})})
            << l_map({{"A", {1, 2}}, {"B", {3}}}) << l_note(1);
        QTest::newRow("folders past the bound")
            << l_plain({Folder("A", {l_record(1), l_record(2), l_record(3)}), Folder("B", {l_record(4), l_record(5)}), Folder("C")})
            << l_map({{"A", {1, 2, 3}}}) << l_note(2);
    }

    void shareListBound()
    {
        QFETCH(QByteArray, plain);
        QFETCH(QString, taken);
        QFETCH(QString, note);

        PeerMessengerProbe::SetMaximumShareListFiles(M(), 3);
        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        const QByteArray l_body = Compressed(5, plain);
        QByteArray l_requests;
        QVERIFY(AskForShareLists(*lp_carol, {l_body}, l_requests));
        Send(*lp_carol, {l_body});
        QTest::qWait(20);
        QVERIFY(lp_carol->IsConnected());
        QStringList l_lines{"1 Received PM_SHARED_FILE_LIST message from user carol"};
        if (!note.isEmpty())
            l_lines << note;
        QCOMPARE(mp_log->m_lines, l_lines);
        QCOMPARE(m_signals, QStringList{"UserShare carol " + taken + " " + TableText({{3, "bitrate"}})});
        lp_carol->Close();
    }

    // The repeat rule looks at every reply still held from the same user, whatever
    // search it answered, and only at those: once the earlier reply has gone (in
    // any of the ways the program lets one go) or is no longer that user's, its
    // files are shown again.
    void repeatsAcrossSearches_data()
    {
        QTest::addColumn<QString>("gone"); // what happens to carol's reply to 77
        // 77 and 78 are two runs of one wish-list search, which then holds one result
        // at most; else the client's own bound holds.
        QTest::addColumn<bool>("runs");
        QTest::addColumn<QStringList>("held78");

        QTest::newRow("still held") << "" << false << QStringList{"02.mp3"};
        QTest::newRow("the reply removed") << "reply" << false << QStringList{"01.mp3", "02.mp3", "03.mp3"};
        // As the search view drops a set that no tab shows.
        QTest::newRow("its results removed, then the reply") << "results and reply" << false
                                                             << QStringList{"01.mp3", "02.mp3", "03.mp3"};
        // As closing a search tab does.
        QTest::newRow("its search closed and swept") << "search closed" << false << QStringList{"01.mp3", "02.mp3", "03.mp3"};
        QTest::newRow("its search removed, then the sweep") << "request swept" << false
                                                            << QStringList{"01.mp3", "02.mp3", "03.mp3"};
        // A reply whose search is gone is still held until the sweep takes it.
        QTest::newRow("its search removed, not yet swept") << "request" << false << QStringList{"02.mp3"};
        QTest::newRow("one of its results removed") << "one result" << false << QStringList{"01.mp3", "02.mp3"};
        QTest::newRow("the reply tied to another user") << "relinked" << false << QStringList{"01.mp3", "02.mp3", "03.mp3"};
        QTest::newRow("the reply tied to no user") << "unlinked" << false << QStringList{"01.mp3", "02.mp3", "03.mp3"};
        QTest::newRow("its file moved to another folder") << "moved" << false << QStringList{"02.mp3", "03.mp3"};
        // The reply still keeps its files from being shown again, but it belongs to
        // no run any more: the next run has all the room of the wish.
        QTest::newRow("tied to no run of the wish, the next run filled to the bound") << "no search" << true
                                                                                      << QStringList{"02.mp3"};
        QTest::newRow("its run removed, not yet swept, the next run filled to the bound") << "request" << true
                                                                                          << QStringList{"02.mp3"};
    }

    void repeatsAcrossSearches()
    {
        QFETCH(QString, gone);
        QFETCH(bool, runs);
        QFETCH(QStringList, held78);

        const QByteArray l_a = Record("Music\\Blue\\01.mp3", 1);
        const QByteArray l_b = Record("Music\\Blue\\02.mp3", 2);
        const QByteArray l_c = Record("Music\\Blue\\03.mp3", 3);
        ItemPtr l_request77 = d.GetType("search_request")->NewItem(77u);
        ItemPtr l_request78 = d.GetType("search_request")->NewItem(78u);
        if (runs)
        {
            for (ItemPtr l_request : {l_request77, l_request78})
            {
                l_request.Connect(d.GetType("search_request_text")->GetItem("blue"));
                l_request.NewItem("wishlist_search");
            }
            PeerMessengerProbe::SetMaximumResultsPerSearch(M(), 1);
        }
        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        SendSearchReplies(*lp_carol, {Reply("carol", 77, {l_a, l_c})});
        QCOMPARE(m_searchResults.size(), 1);
        ItemPtr l_first = m_searchResults.takeFirst();
        auto l_result = [&](const char* ip_name) {
            return ItemPtr(*l_first.GetItems("search_result").Connected("search_result_file_name", ip_name).begin());
        };

        if (gone == "reply")
            l_first.Remove();
        else if (gone == "results and reply")
        {
            l_first.GetItems("search_result").Remove();
            l_first.Remove();
        }
        else if (gone == "search closed")
            CloseSearch(l_request77);
        else if (gone == "request swept")
        {
            l_request77.Remove();
            d.RemoveDisconnectedItems();
        }
        else if (gone == "request")
            l_request77.Remove();
        else if (gone == "one result")
            l_result("01.mp3").Remove();
        else if (gone == "relinked")
            l_first.Connect(d.GetType("user")->GetItem("dave"));
        else if (gone == "unlinked")
            l_first.Disconnect("user");
        else if (gone == "no search")
            l_first.Disconnect("search_request");
        else if (gone == "moved")
            l_result("03.mp3").Connect(d.GetType("search_result_file_folder")->GetItem("Music\\Red"));

        SendSearchReplies(*lp_carol, {Reply("carol", 78, {l_a, l_b, l_c})});
        QStringList l_names;
        for (Item* lp_result : l_request78.GetItems("search_results").GetItems("search_result"))
            l_names << ValueOf(lp_result, "search_result_file_name");
        l_names.sort();
        QCOMPARE(l_names, held78);
        lp_carol->Close();
    }

    // At most a fixed number of results is held for one search over all users,
    // whatever names the replies come under: first come, first kept. A reply past
    // the bound creates nothing, and the search is reported once, when it fills.
    void searchBound_data()
    {
        QTest::addColumn<QStringList>("replies"); // "NAME TOKEN FILES", in order
        QTest::addColumn<QStringList>("held");    // "TOKEN NAME RESULTS" per reply kept
        QTest::addColumn<QStringList>("notes");

        auto l_note = [](int i_token) {
            return QString("1 Search %1 holds 25 results, the most kept for one search: files of later replies to it are left out")
                .arg(i_token);
        };
        QTest::newRow("under the bound") << QStringList{"dave 77 10", "erin 77 10"} << QStringList{"77 dave 10", "77 erin 10"}
                                         << QStringList{};
        QTest::newRow("filled exactly") << QStringList{"dave 77 10", "erin 77 15", "frank 77 1"}
                                        << QStringList{"77 dave 10", "77 erin 15"} << QStringList{l_note(77)};
        QTest::newRow("crossed: first come, first kept")
            << QStringList{"dave 77 10", "erin 77 10", "frank 77 10", "gina 77 10", "hugo 77 1"}
            << QStringList{"77 dave 10", "77 erin 10", "77 frank 5"} << QStringList{l_note(77)};
        QTest::newRow("one reply over the bound") << QStringList{"dave 77 40", "erin 77 3"} << QStringList{"77 dave 25"}
                                                  << QStringList{l_note(77)};
        QTest::newRow("a name already held, once the search is full")
            << QStringList{"dave 77 20", "erin 77 20", "dave 77 5"} << QStringList{"77 dave 20", "77 erin 5"} << QStringList{l_note(77)};
        QTest::newRow("each search has a bound of its own")
            << QStringList{"dave 77 20", "erin 78 20", "frank 77 20", "gina 78 20", "hugo 78 1"}
            << QStringList{"77 dave 20", "77 frank 5", "78 erin 20", "78 gina 5"} << QStringList{l_note(77), l_note(78)};
    }

    void searchBound()
    {
        QFETCH(QStringList, replies);
        QFETCH(QStringList, held);
        QFETCH(QStringList, notes);

        PeerMessengerProbe::SetMaximumResultsPerSearch(M(), 25);
        d.GetType("search_request")->NewItem(77u);
        d.GetType("search_request")->NewItem(78u);
        Crowd l_crowd;
        for (const QString& l_reply : replies)
        {
            const QStringList l_fields = l_reply.split(' ');
            ReplyFrom(l_crowd, l_fields[0].toLatin1(), l_fields[1].toUInt(), l_fields[2].toInt());
            if (QTest::currentTestFailed())
                return;
        }

        std::size_t l_results = 0;
        QCOMPARE(DescribeHeld(l_results), held);
        // A reply that got nothing left no item, and no file of it was made.
        QCOMPARE(m_searchResults.size(), held.size());
        QCOMPARE(d.GetType("search_result")->GetItemCount(), l_results);
        QCOMPARE(mp_log->m_lines.filter(" holds "), notes);
        QVERIFY(mp_log->m_lines.filter("Search reply from user").isEmpty());
    }

    // Each run of a wish-list search is a request of its own, but all runs of one
    // wish show in its one tab: together they hold no more than one search may, and
    // no more from each user than one search may, first come first kept, with one
    // line when the wish fills. A plain search keeps a bound of its own, whatever
    // its text.
    void wishListBound_data()
    {
        QTest::addColumn<int>("bound");
        QTest::addColumn<QStringList>("searches"); // "wish TEXT" or "plain TEXT", searched in this order
        // "NAME SEARCH FILES": a reply of that many new files to the search with that
        // place in the list; "close SEARCH": the search goes, as closing its tab does.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("held");  // "SEARCH NAME RESULTS" per reply kept
        QTest::addColumn<QStringList>("notes"); // "{N}" stands for the token of search N

        const QString l_blueFull("1 Wish list search blue holds 25 results over its runs, the most kept for one search: files of later "
                                 "replies to it are left out");
        QTest::newRow("once one run fills the wish, the next run's first reply is refused")
            << 25 << QStringList{"wish blue", "wish blue"} << QStringList{"dave 0 25", "erin 1 5"} << QStringList{"0 dave 25"}
            << QStringList{l_blueFull};
        QTest::newRow("the runs fill the wish together, first come first kept")
            << 25 << QStringList{"wish blue", "wish blue", "wish blue"} << QStringList{"dave 0 10", "erin 1 10", "frank 2 10", "gina 0 1"}
            << QStringList{"0 dave 10", "1 erin 10", "2 frank 5"} << QStringList{l_blueFull};
        QTest::newRow("a user's bound covers every run of the wish")
            << 25000 << QStringList{"wish blue", "wish blue"} << QStringList{"carol 0 600", "carol 1 600", "carol 1 1"}
            << QStringList{"0 carol 600", "1 carol 400"}
            << QStringList{"1 Search reply from user carol lists 600 files, 200 of them left out: at most 1000 are taken from one "
                           "reply or held for one search and user",
                           UserFullNote("{1}", 1000)};
        QTest::newRow("a plain search for the wish's text has a bound of its own")
            << 25 << QStringList{"wish blue", "plain blue"} << QStringList{"dave 0 25", "erin 1 5"}
            << QStringList{"0 dave 25", "1 erin 5"} << QStringList{l_blueFull};
        QTest::newRow("plain searches for one text have a bound each")
            << 25 << QStringList{"plain blue", "plain blue"} << QStringList{"dave 0 25", "erin 1 5"}
            << QStringList{"0 dave 25", "1 erin 5"}
            << QStringList{"1 Search {0} holds 25 results, the most kept for one search: files of later replies to it are left out"};
        QTest::newRow("each wish has a bound of its own")
            << 25 << QStringList{"wish blue", "wish red"} << QStringList{"dave 0 25", "erin 1 5"} << QStringList{"0 dave 25", "1 erin 5"}
            << QStringList{l_blueFull};
        QTest::newRow("a closed run no longer counts")
            << 25 << QStringList{"wish blue", "wish blue"} << QStringList{"dave 0 25", "close 0", "erin 1 5"}
            << QStringList{"1 erin 5"} << QStringList{l_blueFull};
    }

    void wishListBound()
    {
        QFETCH(int, bound);
        QFETCH(QStringList, searches);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, held);
        QFETCH(QStringList, notes);

        PeerMessengerProbe::SetMaximumResultsPerSearch(M(), std::size_t(bound));
        QList<uint> l_tokens;
        for (const QString& l_search : searches)
            l_tokens << mp_engine->mp_server->FileSearch(l_search.section(' ', 1).toStdString(), l_search.startsWith("wish"));
        auto l_tokenText = [&](qsizetype i_place) { return QString::number(l_tokens.at(i_place)); };

        Crowd l_crowd;
        for (const QString& l_step : steps)
        {
            const QStringList l_fields = l_step.split(' ');
            if (l_fields[0] == "close")
            {
                CloseSearch(d.GetType("search_request")->HasItem(l_tokens.at(l_fields[1].toInt())));
                continue;
            }
            ReplyFrom(l_crowd, l_fields[0].toLatin1(), l_tokens.at(l_fields[1].toInt()), l_fields[2].toInt());
            if (QTest::currentTestFailed())
                return;
        }

        QStringList l_held;
        for (const QString& l_reply : held)
            l_held << l_tokenText(l_reply.section(' ', 0, 0).toInt()) + " " + l_reply.section(' ', 1);
        l_held.sort();
        std::size_t l_results = 0;
        QCOMPARE(DescribeHeld(l_results), l_held);
        QCOMPARE(d.GetType("search_result")->GetItemCount(), l_results);
        QStringList l_notes;
        for (QString l_note : notes)
        {
            for (qsizetype l_place = 0; l_place < l_tokens.size(); ++l_place)
                l_note.replace(QString("{%1}").arg(l_place), l_tokenText(l_place));
            l_notes << l_note;
        }
        QCOMPARE(mp_log->m_lines.filter(QRegularExpression(" holds |^1 Search reply from user")), l_notes);
    }

    // Running out of memory while inflating drops that one message with a word on
    // the standard output; the link goes on.
    void outOfMemory_data()
    {
        QTest::addColumn<quint32>("code");
        QTest::addColumn<bool>("thrown");

        QTest::newRow("5, reported") << 5u << false;
        QTest::newRow("5, thrown") << 5u << true;
        QTest::newRow("9, reported") << 9u << false;
        QTest::newRow("9, thrown") << 9u << true;
    }

    void outOfMemory()
    {
        QFETCH(quint32, code);
        QFETCH(bool, thrown);

        d.GetType("search_request")->NewItem(77u);
        PeerMessengerProbe::SetInflater(M(), [thrown](BodyInflater&, std::size_t) -> InflateResult {
            if (thrown)
                throw std::bad_alloc();
            return InflateResult::OutOfMemory;
        });
        auto lp_carol = Carol();
        QVERIFY(lp_carol);
        const QByteArray l_plain = code == 5 ? ShareMap() : Reply("carol", 77, {Record("a\\b", 1)});
        QByteArray l_requests;
        QVERIFY(AskForShareLists(*lp_carol, {Compressed(code, l_plain), Compressed(code, l_plain)}, l_requests));
        QByteArray l_output;
        {
            StdoutCapture l_capture;
            Send(*lp_carol, {Compressed(code, l_plain)});
            l_output = l_capture.Stop();
        }
        QCOMPARE(l_output, QByteArray("it's not the same"));
        PeerMessengerProbe::SetInflater(M(), nullptr);

        Send(*lp_carol, {Compressed(code, l_plain)});
        QVERIFY(lp_carol->IsConnected());
        QCOMPARE(mp_log->m_lines.size(), 2);
        QCOMPARE(m_signals.size() + m_searchResults.size(), 1);
        lp_carol->Close();
    }

    void messageCodeToString_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("name");

        QTest::newRow("-1") << -1 << "-1 (unknown)";
        QTest::newRow("0") << 0 << "0 (unknown)";
        QTest::newRow("7") << 7 << "7 (unknown)";
        QTest::newRow("5") << 5 << "PM_SHARED_FILE_LIST";
        QTest::newRow("52") << 52 << "PM_NOTHING";
    }

    void messageCodeToString()
    {
        QFETCH(int, code);
        QFETCH(QString, name);
        QCOMPARE(PeerMessenger::MessageCodeToString(code), name);
    }
};

QTEST_GUILESS_MAIN(TestPeerDispatch)
#include "tst_peerdispatch.moc"
