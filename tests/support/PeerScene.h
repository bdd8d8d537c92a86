#pragma once

// Header-only helpers for tests (and the engine_node program) that run a real peer
// messenger: the peer-messaging state of the item graph as one short line, the
// "Peer Messenger" log lines without their time stamps, and the engine set-up that
// both the test process and engine_node use. Only code that links the engine
// libraries includes it.

#include "data/Data.h"
#include "data/DataSaver.h"
#include "data/Log.h"
#include "data/TimerManager.h"
#include "peer/PeerMessenger.h"
#include "PeerMessengerProbe.h"
#include "Patience.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace PeerScene
{
    inline QString Text(const std::string& i_text)
    {
        return QString::fromLatin1(i_text.data(), qsizetype(i_text.size()));
    }

    inline QString ValueOf(ItemPtr i_item, const char* ip_type)
    {
        ItemPtr l_value = i_item.HasItem(ip_type);
        return l_value.IsNull() ? QString("?") : Text(l_value->GetValue());
    }

    // The peer-messaging state in one line, each part sorted and left out when empty:
    //   links=USER,...               messaging links (`peer_socket`), by user
    //   uninitialized=N              accepted sockets without a first message
    //   direct=TYPE/USER,...         direct attempts still connecting
    //   requests=TYPE/USER/STATUS    our pending connection attempts
    //   indirect=TOKEN/TYPE/USER     relayed halves still waiting
    //   answering=TYPE/USER          our sockets answering another user's request
    //   relayed=TOKEN/TYPE/USER      other users' relayed requests not yet answered
    // "-" when there is nothing at all.
    inline QString DescribePeers()
    {
        QStringList l_parts;
        auto l_add = [&l_parts](const QString& i_name, QStringList i_values) {
            if (i_values.isEmpty())
                return;
            i_values.sort();
            l_parts << i_name + "=" + i_values.join(',');
        };
        QStringList l_values;
        for (Item* lp_item : d.GetType("peer_socket")->GetItems())
            l_values << ValueOf(lp_item, "user");
        l_add("links", l_values);

        const std::size_t l_uninitialized = d.GetType("uninitialized_socket")->GetItemCount();
        if (l_uninitialized != 0)
            l_parts << QString("uninitialized=%1").arg(l_uninitialized);

        l_values.clear();
        for (Item* lp_item : d.GetType("connect_to_peer_request_socket")->GetItems())
            l_values << ValueOf(lp_item, "peer_connection_type") + "/" + ValueOf(lp_item, "user");
        l_add("direct", l_values);

        l_values.clear();
        for (Item* lp_item : d.GetType("connect_to_peer_request")->GetItems())
            l_values << ValueOf(lp_item, "peer_connection_type") + "/" + ValueOf(lp_item, "user") + "/"
                            + ValueOf(lp_item, "connect_to_peer_request_status");
        l_add("requests", l_values);

        l_values.clear();
        for (Item* lp_item : d.GetType("indirect_connect_to_peer_request")->GetItems())
            l_values << Text(lp_item->GetValue()) + "/" + ValueOf(lp_item, "peer_connection_type") + "/"
                            + ValueOf(lp_item, "user");
        l_add("indirect", l_values);

        l_values.clear();
        for (Item* lp_item : d.GetType("peer_connection_request_socket")->GetItems())
        {
            ItemPtr l_request = ItemPtr(lp_item).HasItem("peer_connection_request");
            l_values << ValueOf(l_request, "peer_connection_type") + "/" + ValueOf(l_request, "user");
        }
        l_add("answering", l_values);

        l_values.clear();
        for (Item* lp_item : d.GetType("peer_connection_request")->GetItems())
            if (!ItemPtr(lp_item).IsDisconnectedFromAll())
                l_values << ValueOf(lp_item, "peer_connection_request_id") + "/" + ValueOf(lp_item, "peer_connection_type")
                                + "/" + ValueOf(lp_item, "user");
        l_add("relayed", l_values);

        return l_parts.isEmpty() ? QString("-") : l_parts.join(' ');
    }

    // Our messaging link (`peer_socket`) with the user; null when there is none.
    inline ItemPtr LinkOf(const QByteArray& i_user)
    {
        for (Item* lp_link : d.GetType("peer_socket")->GetItems())
        {
            ItemPtr l_user = ItemPtr(lp_link).HasItem("user");
            if (!l_user.IsNull() && l_user->GetValue() == i_user.toStdString())
                return ItemPtr(lp_link);
        }
        return ItemPtr();
    }

    // A port on 127.0.0.1 where nothing listens.
    inline quint16 ClosedPort()
    {
        QTcpServer l_server;
        l_server.listen(QHostAddress::LocalHost, 0);
        return l_server.serverPort();
    }

    // Gives the user the address 127.0.0.1:i_port, as the server would tell it.
    inline void SetAddress(const std::string& i_user, quint16 i_port)
    {
        ItemPtr l_user = d.GetType("user")->GetItem(i_user);
        l_user.Connect(d.GetType("user_address")->GetItem(0x7F000001U));
        l_user.Connect(d.GetType("user_port")->GetItem(int(i_port)));
    }

    // "LEVEL text" of a logged line: the time stamp dropped, the indentation of the
    // level turned back into its number.
    inline QString Untimed(const QString& i_line)
    {
        QString l_text = i_line.section("] ", 1);
        int l_level = 1;
        while (l_text.startsWith("   "))
        {
            l_text.remove(0, 3);
            ++l_level;
        }
        return QString("%1 %2").arg(l_level).arg(l_text);
    }

    // Collects the lines of log areas, untimed, each area's after a prefix of its
    // own: by default those of "Peer Messenger", as they stand.
    class LogRecorder : public LogSink
    {
    public:
        // Each area with the prefix its lines get.
        using Areas = std::vector<std::pair<QString, QString>>;

        explicit LogRecorder(QString i_area = "Peer Messenger") : LogRecorder(Areas{{std::move(i_area), QString()}}) {}
        explicit LogRecorder(Areas i_areas) : m_areas(std::move(i_areas)) { SetLogSink(this); }
        ~LogRecorder()
        {
            if (GetLogSink() == this)
                SetLogSink(nullptr);
        }
        LogRecorder(const LogRecorder&) = delete;
        LogRecorder& operator=(const LogRecorder&) = delete;

        void ShowLogLine(const QString& i_log, const QString& i_line) override
        {
            for (const auto& [l_area, l_prefix] : m_areas)
                if (i_log == l_area)
                    m_lines << l_prefix + Untimed(i_line);
        }

        Areas m_areas;
        QStringList m_lines;
    };

    // Takes over every socket the messenger hands on (file and distributed-network
    // connections, requested or accepted): the signal as a line, the socket, and
    // every byte that arrives on it, beginning with what the messenger left in it.
    class HandOvers : public QObject
    {
    public:
        explicit HandOvers(PeerMessenger& io_messenger)
        {
            connect(&io_messenger, &PeerMessenger::FileConnectionRequested, this,
                    [this](std::string i_user, QTcpSocket* ip_socket, uint i_req) {
                        TakeOver(QString("FileConnectionRequested %1 %2").arg(Text(i_user)).arg(i_req), ip_socket);
                    });
            connect(&io_messenger, &PeerMessenger::FileConnectionAccepted, this, [this](std::string i_user, QTcpSocket* ip_socket) {
                TakeOver("FileConnectionAccepted " + Text(i_user), ip_socket);
            });
            connect(&io_messenger, &PeerMessenger::DNetConnectionRequested, this, [this](std::string i_user, QTcpSocket* ip_socket) {
                TakeOver("DNetConnectionRequested " + Text(i_user), ip_socket);
            });
            connect(&io_messenger, &PeerMessenger::DNetConnectionAccepted, this, [this](std::string i_user, QTcpSocket* ip_socket) {
                TakeOver("DNetConnectionAccepted " + Text(i_user), ip_socket);
            });
        }

        // The socket taken last, if any and still alive.
        QTcpSocket* Last() { return m_sockets.empty() ? nullptr : m_sockets.back().data(); }

        // Closes every taken socket: they are the test's.
        void DeleteSockets()
        {
            for (QPointer<QTcpSocket>& l_socket : m_sockets)
                delete l_socket.data();
            m_sockets.clear();
        }

        QStringList m_signals;
        std::vector<QPointer<QTcpSocket>> m_sockets;
        QByteArray m_bytes;

    private:
        void TakeOver(const QString& i_what, QTcpSocket* ip_socket)
        {
            m_signals << i_what;
            m_sockets.emplace_back(ip_socket);
            m_bytes += ip_socket->readAll();
            connect(ip_socket, &QTcpSocket::readyRead, this, [this, ip_socket] { m_bytes += ip_socket->readAll(); });
        }
    };

    // One client engine, built in the main window's order: timers, data saver,
    // server connection with its types, peer messenger, settings. The timers stay
    // stopped unless asked for, so that nothing happens behind a test's back; a node
    // that runs them may lower the half-minute period. Start() stores the settings,
    // ends "loading" (reading a data file when one is given) and makes the stored
    // listening port the one really listened on, so that the server hears the right
    // port at login.
    struct Engine
    {
        // For i_halfMinuteMs: the timers do not run.
        static constexpr int kStoppedTimers = 0;

        std::unique_ptr<TimerManager> mp_timers;
        std::unique_ptr<DataSaver> mp_saver;
        std::unique_ptr<Server> mp_server;
        std::unique_ptr<PeerMessenger> mp_messenger;

        explicit Engine(int i_halfMinuteMs = kStoppedTimers)
        {
            if (i_halfMinuteMs == kStoppedTimers)
            {
                mp_timers = std::make_unique<TimerManager>();
                mp_timers->m_everyHalfMinute.stop();
                mp_timers->m_everyFiveMinutes.stop();
                mp_timers->m_everyHour.stop();
            }
            else
                mp_timers = std::make_unique<TimerManager>(i_halfMinuteMs);
            mp_saver = std::make_unique<DataSaver>();
            mp_server = std::make_unique<Server>();
            mp_server->CreateData();
            mp_messenger = std::make_unique<PeerMessenger>();
            DeclareSettingsTypes();
        }

        ~Engine()
        {
            mp_messenger.reset();
            mp_server.reset();
            mp_saver.reset();
            mp_timers.reset();
        }

        // Listens on 127.0.0.1 at a port the system chooses, unless the data file
        // i_dataFile (read when given and present) names one; returns the port.
        // Every part whose items the file may hold must exist by now.
        quint16 Start(const std::string& i_user, const QString& i_dataFile = QString())
        {
            SetSetting("username", i_user);
            SetSetting("password", "secret");
            // Logging in would otherwise look for a gateway on the network.
            SetSetting("use_upnp", "no");
            SetSetting("listening_port", "0");
            PeerMessengerProbe::SetListeningAddress(*mp_messenger, QHostAddress::LocalHost);
            if (i_dataFile.isEmpty())
                mp_saver->EmitDataLoaded();
            else
                mp_saver->Load(&d, QFile::encodeName(i_dataFile).constData());
            const quint16 l_port = mp_messenger->GetListeningPort();
            SetSetting("listening_port", std::to_string(l_port));
            return l_port;
        }

        // Logs in to the server double as the user given to Start, and waits until
        // both sides know it.
        template <typename ServerDouble>
        bool LogIn(ServerDouble& io_double)
        {
            mp_server->Connect();
            QDeadlineTimer l_deadline(kPatientWaitMs);
            while (!mp_server->IsConnected() && !l_deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            return mp_server->IsConnected() && io_double.WaitForUser(QByteArray::fromStdString(GetSetting("username"))) != 0;
        }
    };
}
