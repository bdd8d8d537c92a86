#pragma once

// Header-only helpers for tests that run the real transfer engine beside a real
// peer messenger: the engine set-up, the state of a transfer entry as text, file
// contents that tell every offset apart, a scripted uploading peer that offers
// files over a messaging link and serves them over its own file links, and the
// steps that tests take with engine_node processes: logging in, sharing a folder,
// downloading a file whole.

#include "support/EngineNode.h"
#include "support/PeerScene.h"
#include "support/SharesScene.h"
#include "support/RawPeer.h"
#include "support/Wire.h"

#include "transfers/TransferQueueManager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace TransferScene
{
    // A worker wait that no run of a test program lives to see. A stop that waited
    // for it would run into the program's own time limit, so a test that stops a
    // running worker needs no clock of its own to show that the stop came at once.
    inline constexpr int kUnreachedSocketWaitMs = 60 * 60 * 1000;

    // Peer message codes the transfer engine sends and receives.
    enum : quint32
    {
        QueueUpload = 43,
        PlaceInLine = 44,
        UploadFailed = 46,
        TransferRequest = 40,
        TransferResponse = 41,
        UploadDenied = 50,
        PlaceInLineRequest = 51,
    };

    inline QString Status(ItemPtr i_entry)
    {
        ItemPtr l_status = i_entry.HasItem(i_entry->GetType()->GetName() == "download_entry" ? "download_entry_status"
                                                                                              : "upload_entry_status");
        return l_status.IsNull() ? QString() : QString::fromLatin1(l_status->GetValue().c_str());
    }

    // Bytes whose every 8-byte word differs from its neighbours, so a wrong offset
    // shows as a wrong digest.
    inline QByteArray Content(qint64 i_size, quint32 i_seed = 1)
    {
        QByteArray l_bytes(i_size, Qt::Uninitialized);
        quint32 l_state = i_seed * 2654435761u + 1;
        for (qint64 l_index = 0; l_index < i_size; ++l_index)
        {
            l_state = l_state * 1664525u + 1013904223u;
            l_bytes[l_index] = char(l_state >> 24);
        }
        return l_bytes;
    }

    inline QByteArray Md5(const QByteArray& i_bytes)
    {
        return QCryptographicHash::hash(i_bytes, QCryptographicHash::Md5).toHex();
    }

    inline QByteArray ReadFile(const QString& i_path)
    {
        QFile l_file(i_path);
        return l_file.open(QIODevice::ReadOnly) ? l_file.readAll() : QByteArray();
    }

    inline bool WriteFile(const QString& i_path, const QByteArray& i_bytes)
    {
        QDir().mkpath(QFileInfo(i_path).path());
        QFile l_file(i_path);
        return l_file.open(QIODevice::WriteOnly | QIODevice::Truncate) && l_file.write(i_bytes) == i_bytes.size();
    }

    // The coded frames among the bytes a raw peer received, in order.
    inline QList<WireFrame> Frames(const QByteArray& i_bytes)
    {
        FrameAssembler l_assembler;
        l_assembler.Append(i_bytes);
        QList<WireFrame> l_frames;
        WireFrame l_frame;
        while (l_assembler.Next(l_frame))
            l_frames << l_frame;
        return l_frames;
    }

    // "CODE PATH" for each coded frame whose body begins with a path string
    // (43, 44, 46, 50, 51), "41 REQ 1|0" for transfer responses.
    inline QStringList Describe(const QByteArray& i_bytes)
    {
        QStringList l_lines;
        for (const WireFrame& l_frame : Frames(i_bytes))
        {
            WireReader l_reader = l_frame.Reader();
            if (l_frame.code == TransferResponse)
            {
                const quint32 l_req = l_reader.UInt32();
                const quint8 l_accepted = l_reader.UInt8();
                QString l_line = QString("41 %1 %2").arg(l_req).arg(l_accepted);
                if (l_accepted == 0)
                    l_line += " " + QString::fromLatin1(l_reader.String());
                l_lines << l_line;
            }
            else
                l_lines << QString("%1 %2").arg(l_frame.code).arg(QString::fromLatin1(l_reader.String()));
        }
        return l_lines;
    }

    // A file written into i_folder, shared publicly and scanned into the graph.
    inline ItemPtr ShareFile(const QString& i_folder, const QByteArray& i_name, const QByteArray& i_bytes)
    {
        WriteFile(i_folder + "/" + QString::fromUtf8(i_name), i_bytes);
        const std::string l_folder = i_folder.toUtf8().toStdString();
        SharesScene::ShareFolder(i_folder);
        sharedFoldersManager->AddSharedFiles(l_folder, l_folder);
        return sharedFoldersManager->GetSharedFileItem(l_folder + "/" + i_name.toStdString());
    }

    // How a peer names a shared folder: its local path with "\" separators.
    inline QByteArray PeerFolder(const QString& i_folder)
    {
        return i_folder.toUtf8().replace('/', '\\');
    }

    // How a peer names a shared file: its local path with "\" separators.
    inline QByteArray PeerName(const QString& i_folder, const QByteArray& i_name)
    {
        return PeerFolder(i_folder) + "\\" + QByteArray(i_name).replace('/', '\\');
    }

    inline void SetOnline(const char* ip_user, bool i_online)
    {
        ItemPtr l_user = d.GetType("user")->GetItem(ip_user);
        if (i_online)
            l_user.NewItem("is_online");
        else
            l_user.Disconnect("is_online");
    }

    // One engine with the shared-folders manager and the transfer engine, built as
    // the main window builds them, listening on 127.0.0.1, its download folder in a
    // temporary folder. One per process: the managers declare their types once.
    struct Engine
    {
        QTemporaryDir m_folder;
        std::unique_ptr<SharesScene::Engine> mp_engine;
        std::unique_ptr<TransferQueueManager> mp_transfers;
        quint16 m_port = 0;

        explicit Engine(const std::string& i_user = "alice")
        {
            SetLogFolder(m_folder.path() + "/absent");
            mp_engine = std::make_unique<SharesScene::Engine>();
            mp_transfers = std::make_unique<TransferQueueManager>();
            SetSetting("download_folder", QString(m_folder.path() + "/downloads").toUtf8().toStdString());
            m_port = mp_engine->Start(i_user);
        }

        ~Engine()
        {
            mp_transfers.reset();
            mp_engine.reset();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }

        QString Downloads() const { return m_folder.path() + "/downloads"; }
    };

    // A peer that uploads to the engine by hand: its messaging link offers files
    // (code 40) and collects the answers, and each file link it opens sends the
    // request number, reads the 8-byte offset and then sends whatever the test says.
    class Uploader
    {
    public:
        Uploader(quint16 i_port, const QByteArray& i_user) : m_port(i_user.isEmpty() ? 0 : i_port), m_user(i_user)
        {
            mp_link = RawPeer::Link(i_port, i_user, [this] { return !PeerScene::LinkOf(m_user).IsNull(); });
        }

        bool IsLinked() const { return mp_link != nullptr; }
        RawPeer& Link() { return *mp_link; }

        // Offers the file and waits for the engine's code-41 answer about i_req;
        // returns it as Describe does, or empty.
        QString Offer(quint32 i_req, const QByteArray& i_path, qint64 i_size)
        {
            const qsizetype l_before = Describe(mp_link->Received()).size();
            mp_link->Write(MakeFrame(TransferRequest, WireWriter().Int32(1).UInt32(i_req).String(i_path).Int64(i_size).Bytes()));
            QString l_answer;
            // No answer in time is the empty answer.
            (void)QTest::qWaitFor(
                [&] {
                    const QStringList l_lines = Describe(mp_link->Received()).mid(l_before);
                    for (const QString& l_line : l_lines)
                        if (l_line.startsWith(QString("41 %1 ").arg(i_req)))
                            l_answer = l_line;
                    return !l_answer.isEmpty();
                },
                kPatientWaitMs);
            return l_answer;
        }

        // Opens a file link for i_req; with i_waitForOffset, waits for the offset.
        std::unique_ptr<RawPeer> OpenFileLink(quint32 i_req)
        {
            auto lp_file = std::make_unique<RawPeer>();
            if (!lp_file->Connect(m_port))
                return nullptr;
            lp_file->Write(RawPeer::InitPeer(m_user, "F") + RawPeer::UInt32(i_req));
            return lp_file;
        }

        // Opens a file link for i_req and sends i_bytes from the offset it is given;
        // null when the link or the offset does not come.
        std::unique_ptr<RawPeer> Serve(quint32 i_req, const QByteArray& i_bytes)
        {
            std::unique_ptr<RawPeer> lp_file = OpenFileLink(i_req);
            qint64 l_offset = -1;
            if (!lp_file || !ReadOffset(*lp_file, l_offset))
                return nullptr;
            lp_file->Write(i_bytes.mid(l_offset));
            return lp_file;
        }

        static bool ReadOffset(RawPeer& i_file, qint64& o_offset)
        {
            if (!i_file.WaitForReceived(8))
                return false;
            WireReader l_reader(i_file.Received().left(8));
            return l_reader.Int64(o_offset);
        }

    private:
        quint16 m_port;
        QByteArray m_user;
        std::unique_ptr<RawPeer> mp_link;
    };

    // --- engine_node processes -------------------------------------------------------

    inline bool LogIn(EngineNode& io_node)
    {
        io_node.Command("login");
        return io_node.WaitForLine("logged-in");
    }

    // The node's download folder.
    inline QString Downloads(EngineNode& io_node)
    {
        return QString::fromUtf8(io_node.WaitForPrefix("downloads ").mid(10));
    }

    // Waits until the node's transfer line that begins with i_prefix is in i_status.
    inline bool WaitForStatus(EngineNode& io_node, const QByteArray& i_prefix, const QByteArray& i_status,
                              int i_timeoutMs = kPatientWaitMs)
    {
        return QTest::qWaitFor([&] { return io_node.TransferLine(i_prefix).split(' ').value(4) == i_status; }, i_timeoutMs);
    }

    // Writes i_folder/i_name with i_bytes and shares i_folder on the node; returns
    // the folder as a peer names it, empty when the file or the share fails.
    inline QByteArray ShareOn(EngineNode& io_node, const QString& i_folder, const QByteArray& i_name, const QByteArray& i_bytes)
    {
        if (!WriteFile(i_folder + "/" + QString::fromUtf8(i_name), i_bytes))
            return {};
        const qsizetype l_from = io_node.Lines().size();
        io_node.Command("share-folder " + i_folder.toUtf8());
        return io_node.WaitForPrefix("shared ", l_from).isEmpty() ? QByteArray() : PeerFolder(i_folder);
    }

    // The node downloads i_name, which i_user shares in i_folder (the folder's last
    // part is the one it lands in); true when the download completes holding
    // i_bytes, else a warning tells how it ended.
    inline bool DownloadWhole(EngineNode& io_node, const QByteArray& i_user, const QString& i_folder, const QByteArray& i_name,
                              const QByteArray& i_bytes)
    {
        io_node.Command("download " + i_user + " " + i_name + " " + PeerFolder(i_folder) + " " + QByteArray::number(i_bytes.size())
                        + " 0");
        const QByteArray l_prefix = "transfer download " + i_user + " " + PeerName(i_folder, i_name);
        if (!WaitForStatus(io_node, l_prefix, "complete"))
        {
            qWarning("%s\n%s", io_node.TransferLine(l_prefix).constData(), io_node.StandardError().right(2000).constData());
            return false;
        }
        const QString l_path = Downloads(io_node) + "/complete/" + QFileInfo(i_folder).fileName() + "/" + QString::fromUtf8(i_name);
        if (Md5(ReadFile(l_path)) != Md5(i_bytes))
        {
            qWarning("%s does not hold the bytes shared", qPrintable(l_path));
            return false;
        }
        return true;
    }
}
