// engine_node: a second client engine for end-to-end tests (server connection, peer
// messenger, settings), driven line by line over standard input and reporting line
// by line on standard output. Tests drive it through support/EngineNode.h.
//
// Usage: engine_node USER [dnet] [transfers] [timers[=MS]] [phase-time-out=MS]
//                    [data=DIR]
//   The server to log in to comes from QUILLFEN_SERVER ("127.0.0.1:port"); the
//   password is "secret", UPnP is off, and the node listens for peers on 127.0.0.1 at
//   a port the system chooses. Log files are not written.
//   The engine's shared-folders manager answers share-list requests and searches.
//   With "dnet" the engine also runs its distributed-network node, which takes the
//   "D" links; without it the program takes every handed-over link itself (see the
//   events below).
//   With "transfers" the engine also runs its transfer engine, which takes the "F"
//   links; its download folder is a scratch folder, printed once as
//   "downloads PATH" before "ready".
//   Without "timers" the shared timers stay stopped, so nothing happens that a
//   test did not cause. With it they run as in the client: reconnecting, expiry of
//   peer links and attempts, the transfer engine's time-outs and checks; "timers=MS"
//   runs the half-minute timer every MS milliseconds instead.
//   "phase-time-out=MS" (with "transfers") aborts an upload that waits MS
//   milliseconds for its downloader instead of the client's 30 s.
//   With "data=DIR" the node keeps its data file (DIR/quillfen-client.dat) and, with
//   "transfers", its download folder (DIR/downloads) in DIR, so that a node started
//   again on the same DIR finds its settings and its download queue: the file is
//   read at start and written by "save" and at "quit". It keeps no listening port:
//   the one of an ended node may have been taken since.
//
// Printed once at start:  ready PORT
//
// Commands (one per line; words separated by single spaces):
//   login                        connect and log in; prints "logged-in" when accepted
//   connect USER TYPE            PeerMessenger::ConnectToUser(USER, TYPE)
//   address USER IPV4 PORT       stores USER's address (IPv4 as one unsigned number,
//                                first octet most significant) and port
//   write SOCKET HEX             writes the bytes on a socket handed to the node
//   close SOCKET                 closes a socket handed to the node
//   share-folder PATH            shares the folder PATH (UTF-8) with everyone and
//                                rescans; prints "shared FILES", the files shared
//                                in all
//   send USER HEX                PeerMessenger::SendMessage(USER, the bytes)
//   get-shares USER              PeerMessenger::GetUserSharedFiles(USER)
//   join ROOM                    Server::EnterRoom(ROOM)
//   say ROOM TEXT                Server::SendRoomChat(ROOM, TEXT); TEXT is the rest
//                                of the line, spaces included
//   pm USER TEXT                 Server::SendPrivateChat(USER, TEXT)
//   search TEXT                  Server::FileSearch(TEXT); prints "searching TOKEN"
//   answer-pms [on|off]          (default on) answers every private message with
//                                "auto-reply: " + its text, except messages that are
//                                such answers themselves, so two nodes cannot loop
//   inflate-budget BYTES         sets the budget of bytes inflated at once; prints
//                                "inflate-budget BYTES"
//   memory                       prints "memory RSS PEAK": the resident size now and
//                                its peak since the start or the last memory-reset,
//                                in kB
//   memory-reset                 starts the peak over from the size now; prints
//                                "memory-reset"
//   state                        prints "state " + PeerScene::DescribePeers()
//   end-on LINE                  ends the process at once (SIGKILL) right after it
//                                prints a line that is exactly LINE (the rest of the
//                                command line, spaces included), before its event loop
//                                runs again: whatever the engine wrote to its sockets
//                                in that pass stays unsent, as when the process is
//                                killed at that moment
//   room-idle MS                 how long a socket must have received nothing to
//                                be closed for room at the socket ceiling; prints
//                                "room-idle MS"
//   ceiling                      prints "ceiling N": the ceiling on peer sockets
//                                under the process's open-file limit
//   descriptors                  prints "descriptors OPEN HELD": the descriptors the
//                                process has open and those counted against the
//                                ceiling
//   save [PATH]                  saves the data file to PATH, or (data) to the
//                                node's own; prints "saved 1", or "saved 0" when it
//                                failed
//   dnet-state                   (dnet) prints "dnet-state " + DNetScene::DescribeNode()
//   quit                         tears the engine down and exits with 0
//   (transfers) download USER FILE FOLDER SIZE LEVEL
//                                TransferQueueManager::AddDownload
//   (transfers) limit KB         the upload speed limit, on (0 switches it off)
//   (transfers) clock-ahead MS   the transfer engine's clock runs MS milliseconds
//                                ahead of the local time from now on (replacing an
//                                earlier clock-ahead), so that what waits times out
//                                when the test chooses; prints "clock-ahead MS"
//   (transfers) status           prints "status" followed by one line per entry,
//                                "transfer download USER FOLDER\FILE STATUS POSITION"
//                                and "transfer upload USER PATH STATUS", then "status-end"
//
// Events:
//   log LEVEL TEXT               a line of the "Peer Messenger" log area
//   arealog AREA|LEVEL TEXT      a line of any other log area
//   logged-in
//   signal FileConnectionRequested USER REQUEST SOCKET
//   signal FileConnectionAccepted USER SOCKET
//   signal DNetConnectionRequested USER SOCKET
//   signal DNetConnectionAccepted USER SOCKET
//                                a socket handed over; SOCKET numbers them from 1
//   bytes SOCKET HEX             bytes that arrived on a handed-over socket (the bytes
//                                already waiting at the hand-over come first)
//   closed SOCKET                the peer closed a handed-over socket
//   signal QueueUploadRequested USER FILE
//   signal FileTransferRequested USER DIRECTION REQUEST FILE SIZE
//   signal FileTransferResponse USER REQUEST ACCEPTED SIZE-READ SIZE REASON
//   signal UploadFailed USER FILE
//   signal UploadDenied USER FILE REASON
//   signal DownloadPlaceInLine USER FILE PLACE
//   signal SharedFilesInFolderRequested USER REQUEST FOLDER
//   signal UserShare USER FOLDERS FILES
//                                coded messages received (numbers in decimal,
//                                flags 0 or 1)
//   signal RoomChat ROOM USER TEXT
//   signal PrivateChat USER TEXT
//                                chat that arrived (line breaks turned into spaces)
//   signal SearchResults USER TOKEN FILES
//                                a reply to one of our searches (FILES: the results
//                                it added)
//   shared FILES                 the shared files after a share-folder
//   error TEXT                   a command that could not be carried out
//   dnet LEVEL TEXT              (dnet) a line of the "Distributed Network" log area
//   signal DNetSearchRequest USER TOKEN QUERY
//                                (dnet) a search the node handed to shared folders

#include "platform/HeldDescriptors.h"
#include "support/DNetScene.h"
#include "support/PeerScene.h"

#include "peer/Compression.h"
#include "server/DNetManager.h"
#include "shares/SharedFoldersManager.h"
#include "transfers/TransferQueueManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <map>
#include <memory>

namespace
{
    // The line after which the node ends itself ("end-on"); empty for none.
    QByteArray g_endOn;

    void Print(const QByteArray& i_line)
    {
        std::fwrite(i_line.constData(), 1, size_t(i_line.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        if (!g_endOn.isEmpty() && i_line == g_endOn)
            ::raise(SIGKILL);
    }

    QByteArray Bytes(const std::string& i_text)
    {
        return QByteArray(i_text.data(), qsizetype(i_text.size()));
    }

    // A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"), or "?".
    QByteArray MemoryField(const QByteArray& i_name)
    {
        QFile l_status("/proc/self/status");
        if (!l_status.open(QIODevice::ReadOnly))
            return "?";
        for (const QByteArray& l_line : l_status.readAll().split('\n'))
            if (l_line.startsWith(i_name))
                return l_line.mid(i_name.size()).simplified().split(' ').value(0);
        return "?";
    }

    class LogPrinter : public LogSink
    {
    public:
        void ShowLogLine(const QString& i_log, const QString& i_line) override
        {
            if (i_log == "Peer Messenger")
                Print("log " + PeerScene::Untimed(i_line).toLatin1());
            else if (i_log == "Distributed Network")
                Print("dnet " + PeerScene::Untimed(i_line).toLatin1());
            else
                Print("arealog " + i_log.toLatin1() + "|" + PeerScene::Untimed(i_line).toLatin1());
        }
    };

    // The transfer engine of a "transfers" node and its commands.
    class TransfersNode
    {
    public:
        // Built before loading ends, as the main window builds the engine.
        TransfersNode(const QString& i_downloads, qint64 i_phaseTimeOutMs)
        {
            mp_transfers = std::make_unique<TransferQueueManager>();
            mp_transfers->SetPhaseTimeOutMs(i_phaseTimeOutMs);
            SetSetting("download_folder", i_downloads.toUtf8().toStdString());
        }

        bool Run(const QList<QByteArray>& i_words)
        {
            const QByteArray& l_command = i_words.value(0);
            if (l_command == "download" && i_words.size() == 6)
                mp_transfers->AddDownload(i_words[1].toStdString(), i_words[2].toStdString(), i_words[3].toStdString(),
                                          i_words[4].toLongLong(), i_words[5].toInt());
            else if (l_command == "limit" && i_words.size() == 2)
            {
                mp_transfers->SetUploadSpeedLimit(i_words[1].toInt());
                mp_transfers->EnableUploadSpeedLimit(i_words[1].toInt() > 0);
            }
            else if (l_command == "clock-ahead" && i_words.size() == 2)
            {
                const qint64 l_ahead = i_words[1].toLongLong();
                mp_transfers->SetClock([l_ahead] { return QDateTime::currentDateTime().addMSecs(l_ahead); });
                Print("clock-ahead " + QByteArray::number(l_ahead));
            }
            else if (l_command == "status")
                PrintStatus();
            else
                return false;
            return true;
        }

    private:
        static QByteArray ValueOf(ItemPtr i_entry, const char* ip_type)
        {
            ItemPtr l_item = i_entry.HasItem(ip_type);
            return l_item.IsNull() ? QByteArray("-") : Bytes(l_item->GetValue());
        }

        void PrintStatus()
        {
            Print("status");
            for (Item* lp_download : d.GetType("download_entry")->GetItems())
                Print("transfer download " + ValueOf(lp_download, "user") + " " + ValueOf(lp_download, "remote_folder") + "\\"
                      + ValueOf(lp_download, "file_name") + " " + ValueOf(lp_download, "download_entry_status").replace(' ', '_') + " "
                      + QByteArray::number(mp_transfers->GetWritePosition(lp_download)));
            for (Item* lp_upload : d.GetType("upload_entry")->GetItems())
                Print("transfer upload " + ValueOf(lp_upload, "user") + " " + ValueOf(lp_upload, "filename_as_requested") + " "
                      + ValueOf(lp_upload, "upload_entry_status").replace(' ', '_'));
            Print("status-end");
        }

        std::unique_ptr<TransferQueueManager> mp_transfers;
    };

    class Node : public QObject
    {
    public:
        // With a distributed-network node the "D" links are the node's.
        // With a transfer engine the "F" links are the engine's.
        // With a data file, "save" and "quit" write it.
        Node(PeerScene::Engine& io_engine, DNetManager* ip_dnet, SharedFoldersManager* ip_shares, TransfersNode* ip_transfers,
             QString i_dataFile)
            : m_engine(io_engine),
              mp_shares(ip_shares),
              mp_transfers(ip_transfers),
              m_dataFile(std::move(i_dataFile))
        {
            PeerMessenger* lp_messenger = io_engine.mp_messenger.get();
            connect(io_engine.mp_server.get(), &Server::Connected, this, [] { Print("logged-in"); });
            if (ip_transfers == nullptr)
            {
                connect(lp_messenger, &PeerMessenger::FileConnectionRequested, this,
                        [this](std::string i_user, QTcpSocket* ip_socket, uint i_request) {
                            TakeOver("FileConnectionRequested " + Bytes(i_user) + " " + QByteArray::number(i_request), ip_socket);
                        });
                connect(lp_messenger, &PeerMessenger::FileConnectionAccepted, this,
                        [this](std::string i_user, QTcpSocket* ip_socket) {
                            TakeOver("FileConnectionAccepted " + Bytes(i_user), ip_socket);
                        });
            }
            if (ip_dnet == nullptr)
            {
                connect(lp_messenger, &PeerMessenger::DNetConnectionRequested, this,
                        [this](std::string i_user, QTcpSocket* ip_socket) {
                            TakeOver("DNetConnectionRequested " + Bytes(i_user), ip_socket);
                        });
                connect(lp_messenger, &PeerMessenger::DNetConnectionAccepted, this,
                        [this](std::string i_user, QTcpSocket* ip_socket) {
                            TakeOver("DNetConnectionAccepted " + Bytes(i_user), ip_socket);
                        });
            }
            else
                connect(ip_dnet, &DNetManager::DNetSearchRequest, this,
                        [](std::string i_user, quint32 i_req, std::string i_query) {
                            Print("signal DNetSearchRequest " + Bytes(i_user) + " " + QByteArray::number(i_req) + " "
                                  + Bytes(i_query));
                        });
            connect(lp_messenger, &PeerMessenger::QueueUploadRequested, this, [](std::string i_user, std::string i_file) {
                Print("signal QueueUploadRequested " + Bytes(i_user) + " " + Bytes(i_file));
            });
            connect(lp_messenger, &PeerMessenger::FileTransferRequested, this,
                    [](std::string i_user, int i_direction, uint i_req, std::string i_file, qint64 i_size) {
                        Print("signal FileTransferRequested " + Bytes(i_user) + " " + QByteArray::number(i_direction) + " "
                              + QByteArray::number(i_req) + " " + Bytes(i_file) + " " + QByteArray::number(i_size));
                    });
            connect(lp_messenger, &PeerMessenger::FileTransferResponse, this,
                    [](std::string i_user, uint i_req, bool i_accepted, bool i_sizeRead, qint64 i_size, std::string i_reason) {
                        Print("signal FileTransferResponse " + Bytes(i_user) + " " + QByteArray::number(i_req) + " "
                              + QByteArray::number(int(i_accepted)) + " " + QByteArray::number(int(i_sizeRead)) + " "
                              + QByteArray::number(i_size) + " " + Bytes(i_reason));
                    });
            connect(lp_messenger, &PeerMessenger::UploadFailed, this, [](std::string i_user, std::string i_file) {
                Print("signal UploadFailed " + Bytes(i_user) + " " + Bytes(i_file));
            });
            connect(lp_messenger, &PeerMessenger::UploadDenied, this, [](std::string i_user, std::string i_file, std::string i_reason) {
                Print("signal UploadDenied " + Bytes(i_user) + " " + Bytes(i_file) + " " + Bytes(i_reason));
            });
            connect(lp_messenger, &PeerMessenger::DownloadPlaceInLine, this, [](std::string i_user, std::string i_file, int i_place) {
                Print("signal DownloadPlaceInLine " + Bytes(i_user) + " " + Bytes(i_file) + " " + QByteArray::number(i_place));
            });
            connect(lp_messenger, &PeerMessenger::SharedFilesInFolderRequested, this,
                    [](std::string i_user, quint32 i_req, std::string i_folder) {
                        Print("signal SharedFilesInFolderRequested " + Bytes(i_user) + " " + QByteArray::number(i_req) + " "
                              + Bytes(i_folder));
                    });
            connect(lp_messenger, &PeerMessenger::UserShare, this,
                    [](std::string i_user, FileInfoMap& i_share, AttributeTranslationTable&) {
                        std::size_t l_files = 0;
                        for (const auto& l_folder : i_share)
                            l_files += l_folder.second.size();
                        Print("signal UserShare " + Bytes(i_user) + " " + QByteArray::number(qulonglong(i_share.size())) + " "
                              + QByteArray::number(qulonglong(l_files)));
                    });
            ConnectChat();
            mp_stdin = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
            connect(mp_stdin, &QSocketNotifier::activated, this, [this] { ReadCommands(); });
        }

        ~Node() override
        {
            for (auto& l_entry : m_sockets)
                delete l_entry.second.data();
        }

    private:
        void TakeOver(const QByteArray& i_what, QTcpSocket* ip_socket)
        {
            const int l_id = m_nextSocket++;
            m_sockets[l_id] = ip_socket;
            Print("signal " + i_what + " " + QByteArray::number(l_id));
            connect(ip_socket, &QTcpSocket::readyRead, this, [this, l_id] { Report(l_id); });
            connect(ip_socket, &QTcpSocket::disconnected, this, [l_id] { Print("closed " + QByteArray::number(l_id)); });
            Report(l_id);
        }

        void Report(int i_id)
        {
            QTcpSocket* lp_socket = m_sockets[i_id].data();
            if (lp_socket == nullptr || lp_socket->bytesAvailable() == 0)
                return;
            Print("bytes " + QByteArray::number(i_id) + " " + lp_socket->readAll().toHex());
        }

        void ReadCommands()
        {
            char l_buffer[4096];
            const ssize_t l_read = ::read(STDIN_FILENO, l_buffer, sizeof l_buffer);
            if (l_read <= 0)
            {
                mp_stdin->setEnabled(false);
                QCoreApplication::quit();
                return;
            }
            m_input.append(l_buffer, qsizetype(l_read));
            qsizetype l_end;
            while ((l_end = m_input.indexOf('\n')) >= 0)
            {
                const QByteArray l_line = m_input.left(l_end);
                m_input.remove(0, l_end + 1);
                Run(l_line.split(' '));
            }
        }

        // Writes the data file; says so when it cannot.
        bool SaveData(const QString& i_file)
        {
            const std::string l_port = GetSetting("listening_port");
            SetSetting("listening_port", "0");
            const bool l_saved = m_engine.mp_saver->Save(&d, QFile::encodeName(i_file).constData());
            SetSetting("listening_port", l_port);
            if (l_saved)
                return true;
            Print("error cannot save " + QFile::encodeName(i_file));
            return false;
        }

        QTcpSocket* Socket(const QByteArray& i_id)
        {
            auto l_it = m_sockets.find(i_id.toInt());
            return l_it == m_sockets.end() ? nullptr : l_it->second.data();
        }

        void Run(const QList<QByteArray>& i_words)
        {
            const QByteArray& l_command = i_words.value(0);
            if (RunChat(i_words))
                return;
            if (mp_transfers != nullptr && mp_transfers->Run(i_words))
                return;
            if (l_command == "login")
                m_engine.mp_server->Connect();
            else if (l_command == "connect" && i_words.size() == 3)
                m_engine.mp_messenger->ConnectToUser(i_words[1].toStdString(), i_words[2].constData());
            else if (l_command == "address" && i_words.size() == 4)
            {
                ItemPtr l_user = d.GetType("user")->GetItem(i_words[1].toStdString());
                l_user.Connect(d.GetType("user_address")->GetItem(i_words[2].toUInt()));
                l_user.Connect(d.GetType("user_port")->GetItem(i_words[3].toInt()));
            }
            else if ((l_command == "write" || l_command == "close") && i_words.size() >= 2)
            {
                QTcpSocket* lp_socket = Socket(i_words[1]);
                if (lp_socket == nullptr)
                    Print("error no socket " + i_words[1]);
                else if (l_command == "write")
                    lp_socket->write(QByteArray::fromHex(i_words.value(2)));
                else
                    lp_socket->close();
            }
            else if (l_command == "share-folder" && i_words.size() >= 2)
            {
                // The path is the rest of the line: it may hold spaces.
                const QByteArray l_path = i_words.mid(1).join(' ');
                ItemPtr(d.GetType("shared_folder")->GetItem(l_path.toStdString())).NewItem("shared_public");
                mp_shares->RescanShares();
                Print("shared " + QByteArray::number(qulonglong(d.GetType("shared_file")->GetItemCount())));
            }
            else if (l_command == "send" && i_words.size() == 3)
            {
                const QByteArray l_bytes = QByteArray::fromHex(i_words[2]);
                MemStream l_message;
                l_message.WriteBuffer(l_bytes.constData(), static_cast<unsigned long>(l_bytes.size()));
                m_engine.mp_messenger->SendMessage(i_words[1].toStdString(), l_message);
            }
            else if (l_command == "get-shares" && i_words.size() == 2)
                m_engine.mp_messenger->GetUserSharedFiles(i_words[1].toStdString());
            else if (l_command == "inflate-budget" && i_words.size() == 2)
            {
                SetInflateBudget(std::size_t(i_words[1].toULongLong()));
                Print("inflate-budget " + QByteArray::number(qulonglong(GetInflateBudget())));
            }
            else if (l_command == "memory")
                Print("memory " + MemoryField("VmRSS:") + " " + MemoryField("VmHWM:"));
            else if (l_command == "memory-reset")
            {
                QFile l_clear("/proc/self/clear_refs");
                if (!l_clear.open(QIODevice::WriteOnly) || l_clear.write("5") != 1)
                    Print("error cannot reset the peak");
                else
                    Print("memory-reset");
            }
            else if (l_command == "state")
                Print("state " + PeerScene::DescribePeers().toLatin1());
            else if (l_command == "room-idle" && i_words.size() == 2)
            {
                PeerMessengerProbe::SetRoomIdleTime(*m_engine.mp_messenger, i_words[1].toLongLong());
                Print("room-idle " + i_words[1]);
            }
            else if (l_command == "descriptors")
                Print("descriptors " + QByteArray::number(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size()) + " "
                      + QByteArray::number(platform::HeldDescriptors::Count()));
            else if (l_command == "ceiling")
                Print("ceiling " + QByteArray::number(m_engine.mp_messenger->GetSocketCeiling()));
            else if (l_command == "save" && (i_words.size() >= 2 || !m_dataFile.isEmpty()))
                Print("saved " + QByteArray(SaveData(i_words.size() >= 2 ? QFile::decodeName(i_words.mid(1).join(' ')) : m_dataFile) ? "1" : "0"));
            else if (l_command == "dnet-state" && dnetManager != nullptr)
                Print("dnet-state " + DNetScene::DescribeNode().toLatin1());
            else if (l_command == "end-on" && i_words.size() >= 2)
                g_endOn = i_words.mid(1).join(' ');
            else if (l_command == "quit")
            {
                if (!m_dataFile.isEmpty())
                    SaveData(m_dataFile);
                QCoreApplication::quit();
            }
            else if (!l_command.isEmpty())
                Print("error unknown command " + l_command);
        }

        // --- Chat ----------------------------------------------------------------

        static constexpr char kAnswerPrefix[] = "auto-reply: ";

        // Chat text may hold line breaks; an event stays one line.
        static QByteArray OneLine(const std::string& i_text)
        {
            QByteArray l_text = Bytes(i_text);
            l_text.replace('\n', ' ').replace('\r', ' ');
            return l_text;
        }

        void ConnectChat()
        {
            Server* lp_server = m_engine.mp_server.get();
            connect(lp_server, &Server::RoomChat, this, [](std::string i_room, std::string i_user, std::string i_chat) {
                Print("signal RoomChat " + OneLine(i_room) + " " + OneLine(i_user) + " " + OneLine(i_chat));
            });
            connect(lp_server, &Server::PrivateChat, this, [this](std::string i_user, std::string i_chat, time_t, bool) {
                Print("signal PrivateChat " + OneLine(i_user) + " " + OneLine(i_chat));
                if (m_answerPrivateChats && i_chat.rfind(kAnswerPrefix, 0) != 0)
                    m_engine.mp_server->SendPrivateChat(i_user, kAnswerPrefix + i_chat);
            });
            connect(m_engine.mp_messenger.get(), &PeerMessenger::SearchResults, this, [](ItemPtr i_results) {
                Print("signal SearchResults " + PeerScene::ValueOf(i_results, "user").toLatin1() + " "
                      + PeerScene::ValueOf(i_results, "search_request").toLatin1() + " "
                      + QByteArray::number(qulonglong(i_results.GetItems("search_result").size())));
            });
        }

        // The words after the first i_skip, as one text again.
        static std::string Rest(const QList<QByteArray>& i_words, qsizetype i_skip)
        {
            return i_words.mid(i_skip).join(' ').toStdString();
        }

        // True when the line was a chat command.
        bool RunChat(const QList<QByteArray>& i_words)
        {
            const QByteArray& l_command = i_words.value(0);
            Server* lp_server = m_engine.mp_server.get();
            if (l_command == "join" && i_words.size() == 2)
                lp_server->EnterRoom(i_words[1].toStdString());
            else if (l_command == "say" && i_words.size() >= 3)
                lp_server->SendRoomChat(i_words[1].toStdString(), Rest(i_words, 2));
            else if (l_command == "pm" && i_words.size() >= 3)
                lp_server->SendPrivateChat(i_words[1].toStdString(), Rest(i_words, 2));
            else if (l_command == "search" && i_words.size() >= 2)
                Print("searching " + QByteArray::number(lp_server->FileSearch(Rest(i_words, 1), false)));
            else if (l_command == "answer-pms" && i_words.size() <= 2
                     && (i_words.value(1, "on") == "on" || i_words[1] == "off"))
                m_answerPrivateChats = i_words.value(1, "on") == "on";
            else
                return false;
            return true;
        }

        bool m_answerPrivateChats = false;

        PeerScene::Engine& m_engine;
        SharedFoldersManager* mp_shares = nullptr;
        TransfersNode* mp_transfers = nullptr;
        QString m_dataFile;
        QSocketNotifier* mp_stdin = nullptr;
        QByteArray m_input;
        std::map<int, QPointer<QTcpSocket>> m_sockets;
        int m_nextSocket = 1;
    };

    struct Options
    {
        QByteArray user;
        bool dnet = false;
        bool transfers = false;
        int halfMinuteMs = PeerScene::Engine::kStoppedTimers;
        qint64 phaseTimeOutMs = TransferQueueManager::DEFAULT_PHASE_TIME_OUT_MS;
        QString dataFolder;
    };

    // The number after "NAME=" when it lies in 1..INT_MAX; 0 otherwise.
    int PositiveAfter(const QByteArray& i_word)
    {
        bool l_ok = false;
        const qint64 l_number = i_word.mid(i_word.indexOf('=') + 1).toLongLong(&l_ok);
        return l_ok && l_number > 0 && l_number <= std::numeric_limits<int>::max() ? int(l_number) : 0;
    }

    // False on a word it does not know, a repeated one or a bad number.
    bool ReadOptions(int i_argc, char** ip_argv, Options& o_options)
    {
        if (i_argc < 2)
            return false;
        o_options.user = ip_argv[1];
        QList<QByteArray> l_seen;
        for (int l_arg = 2; l_arg < i_argc; ++l_arg)
        {
            const QByteArray l_word = ip_argv[l_arg];
            const bool l_valued = l_word.contains('=');
            const QByteArray l_name = l_valued ? l_word.left(l_word.indexOf('=')) : l_word;
            if (l_seen.contains(l_name))
                return false;
            l_seen << l_name;
            if (l_word == "dnet")
                o_options.dnet = true;
            else if (l_word == "transfers")
                o_options.transfers = true;
            else if (l_name == "timers")
            {
                o_options.halfMinuteMs = l_valued ? PositiveAfter(l_word) : TimerManager::HALF_MINUTE_MS;
                if (o_options.halfMinuteMs == 0)
                    return false;
            }
            else if (l_name == "phase-time-out" && l_valued)
            {
                o_options.phaseTimeOutMs = PositiveAfter(l_word);
                if (o_options.phaseTimeOutMs == 0)
                    return false;
            }
            else if (l_name == "data" && l_valued)
            {
                o_options.dataFolder = QFile::decodeName(l_word.mid(l_word.indexOf('=') + 1));
                if (o_options.dataFolder.isEmpty())
                    return false;
            }
            else
                return false;
        }
        return true;
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    Options l_options;
    if (!ReadOptions(argc, argv, l_options))
    {
        std::fprintf(stderr, "usage: engine_node USER [dnet] [transfers] [timers[=MS]] [phase-time-out=MS] [data=DIR]\n");
        return 2;
    }
    QTemporaryDir l_scratch;
    SetLogFolder(l_scratch.path() + "/absent");
    LogPrinter l_printer;
    SetLogSink(&l_printer);
    QString l_dataFile;
    QString l_downloads = l_scratch.path() + "/downloads";
    if (!l_options.dataFolder.isEmpty())
    {
        if (!QDir().mkpath(l_options.dataFolder))
        {
            std::fprintf(stderr, "engine_node: cannot make %s\n", qPrintable(l_options.dataFolder));
            return 1;
        }
        l_dataFile = l_options.dataFolder + "/quillfen-client.dat";
        l_downloads = l_options.dataFolder + "/downloads";
    }

    int l_result = 0;
    {
        PeerScene::Engine l_engine(l_options.halfMinuteMs);
        // Every manager is built before loading ends, in the main window's order, so
        // that a data file finds their types; they go before the engine.
        std::unique_ptr<DNetManager> lp_dnet;
        if (l_options.dnet)
        {
            lp_dnet = std::make_unique<DNetManager>();
            lp_dnet->AttachPeerMessaging(*l_engine.mp_messenger);
        }
        // After the node, so that it answers the node's searches.
        std::unique_ptr<SharedFoldersManager> lp_shares = std::make_unique<SharedFoldersManager>();
        lp_shares->Init();
        // After the shared-folders manager, as the main window builds them.
        std::unique_ptr<TransfersNode> lp_transfers;
        if (l_options.transfers)
            lp_transfers = std::make_unique<TransfersNode>(l_downloads, l_options.phaseTimeOutMs);
        const quint16 l_port = l_engine.Start(l_options.user.toStdString(), l_dataFile);
        if (l_port == 0)
        {
            std::fprintf(stderr, "engine_node: cannot listen\n");
            l_result = 1;
        }
        else
        {
            // A loaded file may name shared folders.
            if (!l_dataFile.isEmpty())
                lp_shares->RescanShares();
            if (lp_transfers)
                Print("downloads " + QFile::encodeName(l_downloads));
            Node l_node(l_engine, lp_dnet.get(), lp_shares.get(), lp_transfers.get(), l_dataFile);
            Print("ready " + QByteArray::number(l_port));
            l_application.exec();
        }
        lp_transfers.reset();
        lp_shares.reset();
        lp_dnet.reset();
        SetLogSink(nullptr);
    }
    // Sockets whose deletion was scheduled while the engine went down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return l_result;
}
