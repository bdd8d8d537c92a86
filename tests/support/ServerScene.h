#pragma once

// Header-only helpers for tests of the server connection's requests and messages:
// the state of users, rooms, searches and relayed requests in the item graph as
// short text, a wipe of that state between test rows, a recorder that turns every
// signal the decoder emits (and the "server" log lines) into text, builders of
// message fields, and a scene of one client and the server double. Only tests that
// link the server library include it.

#include "data/Data.h"
#include "data/DataSaver.h"
#include "data/Log.h"
#include "data/MemStream.h"
#include "data/TimerManager.h"
#include "peer/PeerMessagingTypes.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "support/ServerDouble.h"
#include "support/Wire.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace ServerScene
{
    // The engine's timers with every periodic one stopped: nothing may reconnect or
    // renew behind a test's back.
    inline std::unique_ptr<TimerManager> StoppedTimers()
    {
        auto lp_timers = std::make_unique<TimerManager>();
        lp_timers->m_everyHalfMinute.stop();
        lp_timers->m_everyFiveMinutes.stop();
        lp_timers->m_everyHour.stop();
        return lp_timers;
    }

    // Declares the item types of the server connection and the settings, the way
    // the main window does it once per process; with i_peerMessaging also those of
    // peer messaging, in which searches are recorded.
    inline void DeclareTypes(bool i_peerMessaging)
    {
        DataSaver l_saver;
        {
            Server l_declarer;
            l_declarer.CreateData();
        }
        DeclareSettingsTypes();
        if (i_peerMessaging)
            DeclarePeerMessagingTypes();
    }

    // The account "alice" with password "secret", and no gateway search: Connect
    // would otherwise look for one on the network.
    inline void SetLoginSettings()
    {
        SetSetting("username", "alice");
        SetSetting("password", "secret");
        SetSetting("use_upnp", "no");
    }

    inline QString Text(const std::string& i_text)
    {
        return QString::fromLatin1(i_text.data(), qsizetype(i_text.size()));
    }

    // Values of the items of one type connected to an item, sorted, comma-separated.
    inline QString Values(ItemPtr i_item, const char* ip_type)
    {
        QStringList l_values;
        for (Item* lp_item : i_item.GetItems(ip_type))
            l_values << Text(lp_item->GetValue());
        l_values.sort();
        return l_values.join(',');
    }

    // Names of the users that the room's `room_operator` items point at, sorted.
    inline QString Operators(ItemPtr i_room)
    {
        QStringList l_names;
        for (Item* lp_operator : i_room.GetItems("room_operator"))
            for (Item* lp_user : ItemPtr(lp_operator).GetItems("user"))
                l_names << Text(lp_user->GetValue());
        l_names.sort();
        return l_names.join(',');
    }

    inline void AddValue(QStringList& io_parts, const QString& i_name, ItemPtr i_item, const char* ip_type)
    {
        if (i_item.IsConnected(ip_type))
            io_parts << i_name + "=" + Values(i_item, ip_type);
    }

    inline QString DescribeUser(const std::string& i_name)
    {
        QStringList l_parts{"user:" + Text(i_name)};
        // A user without an item is as good as one without connections.
        ItemPtr l_user = d.GetType("user")->HasItem(i_name);
        if (l_user.IsNull())
            return l_parts.first();
        if (l_user.IsConnected("is_online"))
            l_parts << "online";
        if (l_user.IsConnected("is_tracked"))
            l_parts << "tracked";
        if (l_user.IsConnected("is_privileged"))
            l_parts << "privileged";
        if (l_user.IsConnected("user_address_request"))
            l_parts << "address-request";
        AddValue(l_parts, "address", l_user, "user_address");
        AddValue(l_parts, "port", l_user, "user_port");
        AddValue(l_parts, "speed", l_user, "average_download_speed");
        AddValue(l_parts, "files", l_user, "shared_files_count");
        AddValue(l_parts, "country", l_user, "country_code");
        // Operator items that still point at the user, whatever room they hang off.
        if (l_user.IsConnected("room_operator"))
            l_parts << QString("operator-items=%1").arg(l_user.GetItems("room_operator").size());
        return l_parts.join(' ');
    }

    inline QString DescribeRoom(const std::string& i_name)
    {
        QStringList l_parts{"room:" + Text(i_name)};
        ItemPtr l_room = d.GetType("room")->HasItem(i_name);
        if (l_room.IsNull())
            return l_parts.first();
        if (l_room.IsConnected("in_room"))
            l_parts << "in_room";
        if (l_room.IsConnected("room_autojoin"))
            l_parts << "autojoin";
        AddValue(l_parts, "users", l_room, "user");
        AddValue(l_parts, "count", l_room, "user_count");
        ItemPtr l_owner = l_room.HasItem("room_owner");
        if (!l_owner.IsNull())
            l_parts << "owner=" + Values(l_owner, "user");
        if (l_room.IsConnected("room_operator"))
            l_parts << "operators=" + Operators(l_room);
        return l_parts.join(' ');
    }

    inline QString DescribeSearch(const std::string& i_token)
    {
        QStringList l_parts{"search:" + Text(i_token)};
        ItemPtr l_request = d.GetType("search_request")->HasItem(i_token);
        if (l_request.IsNull())
            return l_parts.first() + " missing";
        AddValue(l_parts, "text", l_request, "search_request_text");
        if (l_request.IsConnected("wishlist_search"))
            l_parts << "wishlist";
        return l_parts.join(' ');
    }

    // Every relayed request that holds something, as "token/kind/user", sorted.
    inline QString DescribeRelayedRequests()
    {
        QStringList l_requests;
        for (Item* lp_request : d.GetType("peer_connection_request")->GetItems())
        {
            ItemPtr l_request(lp_request);
            if (l_request.IsDisconnectedFromAll())
                continue;
            l_requests << Values(l_request, "peer_connection_request_id") + "/"
                              + Values(l_request, "peer_connection_type") + "/" + Values(l_request, "user");
        }
        l_requests.sort();
        return "requests:" + l_requests.join(';');
    }

    // "user:NAME", "room:NAME", "search:TOKEN" or "requests": the state of that
    // entity in one line, in the form the Describe functions give.
    inline QString Describe(const QString& i_key)
    {
        const std::string l_name = i_key.section(':', 1).toLatin1().toStdString();
        if (i_key.startsWith("user:"))
            return DescribeUser(l_name);
        if (i_key.startsWith("room:"))
            return DescribeRoom(l_name);
        if (i_key.startsWith("search:"))
            return DescribeSearch(l_name);
        return DescribeRelayedRequests();
    }

    // Describes the entity named by the first word of each expected line, so that a
    // table row lists only what it is about.
    inline QStringList DescribeAs(const QStringList& i_expected)
    {
        QStringList l_actual;
        for (const QString& l_line : i_expected)
            l_actual << Describe(l_line.section(' ', 0, 0));
        return l_actual;
    }

    // Disconnects every item of every type but the settings, so that the next row
    // starts from a graph in which nobody is online, watched or in a room. (Items stay:
    // the graph offers no removal here, and a disconnected item is as good as none.)
    inline void WipeGraph()
    {
        TypeMap l_types;
        d.GetTypes(l_types);
        for (const auto& l_entry : l_types)
        {
            if (l_entry.first == "global" || l_entry.first == "vglobal" || l_entry.first == "global_value")
                continue;
            for (Item* lp_item : l_entry.second->GetItems())
            {
                TypeItemsMap l_connections = lp_item->GetTypeItemsMap();
                for (const auto& l_partners : l_connections)
                {
                    if (l_partners.first->GetName() == "global_value")
                        continue;
                    for (Item* lp_partner : l_partners.second)
                        if (lp_item->IsConnected(lp_partner))
                            lp_item->Disconnect(lp_partner);
                }
            }
        }
    }

    // Records the decoder's signals (and SearchRequested) in order, as text, and
    // the lines logged in the "server" area without their time stamp.
    class Recorder : public QObject, public LogSink
    {
    public:
        explicit Recorder(Server& io_server)
        {
            connect(&io_server, &Server::SearchRequested, this, [this](uint i_req, std::string i_search, bool i_wish) {
                m_events << QString("SearchRequested(%1, %2, %3)").arg(i_req).arg(Text(i_search), Flag(i_wish));
            });
            connect(&io_server, &Server::RoomChat, this, [this](std::string i_room, std::string i_user, std::string i_chat) {
                m_events << QString("RoomChat(%1, %2, %3)").arg(Text(i_room), Text(i_user), Text(i_chat));
            });
            connect(&io_server, &Server::PrivateChat, this,
                    [this](std::string i_user, std::string i_chat, time_t i_time, bool i_spontaneous) {
                        m_events << QString("PrivateChat(%1, %2, %3, %4)")
                                        .arg(Text(i_user), Text(i_chat))
                                        .arg(qint64(i_time))
                                        .arg(Flag(i_spontaneous));
                    });
            connect(&io_server, &Server::IndirectPeerConnectionFailure, this,
                    [this](uint i_req) { m_events << QString("IndirectPeerConnectionFailure(%1)").arg(i_req); });
            connect(&io_server, &Server::DNetParentMinSpeed, this,
                    [this](int i_speed) { m_events << QString("DNetParentMinSpeed(%1)").arg(i_speed); });
            connect(&io_server, &Server::DNetParentSpeedConnectionRatio, this,
                    [this](int i_ratio) { m_events << QString("DNetParentSpeedConnectionRatio(%1)").arg(i_ratio); });
            connect(&io_server, &Server::DNetPossibleParents, this,
                    [this](std::list<std::pair<std::string, TCPAddress>>& i_parents) {
                        QStringList l_entries;
                        for (const auto& l_parent : i_parents)
                            l_entries << QString("%1@%2:%3")
                                             .arg(Text(l_parent.first))
                                             .arg(l_parent.second.first)
                                             .arg(l_parent.second.second);
                        m_events << QString("DNetPossibleParents(%1)").arg(l_entries.join(", "));
                    });
            // The bytes the stream still holds: the node reads the message from there.
            connect(&io_server, &Server::DNetMessage, this, [this](MemStream& i_message) {
                QByteArray l_rest(i_message.GetReadBuffer(), qsizetype(i_message.GetPendingReadLength()));
                m_events << QString("DNetMessage(%1)").arg(QString::fromLatin1(l_rest.toHex()));
            });
            connect(&io_server, &Server::DNetDeliveryReport, this,
                    [this](int i_req) { m_events << QString("DNetDeliveryReport(%1)").arg(i_req); });
            connect(&io_server, &Server::DNetReset, this, [this] { m_events << "DNetReset()"; });
            connect(&io_server, &Server::ReceivedUserStats, this, [this](std::string i_user, UserStats i_stats) {
                m_events << QString("ReceivedUserStats(%1, %2/%3/%4/%5)")
                                .arg(Text(i_user))
                                .arg(i_stats.m_averageDownloadSpeed)
                                .arg(i_stats.m_downloadNumber)
                                .arg(i_stats.m_sharedFilesNumber)
                                .arg(i_stats.m_sharedFoldersNumber);
            });
            connect(&io_server, &Server::WishListWait, this,
                    [this](uint i_wait) { m_events << QString("WishListWait(%1)").arg(i_wait); });
            connect(&io_server, &Server::AddUserResponse, this, [this](std::string i_user, bool i_added) {
                m_events << QString("AddUserResponse(%1, %2)").arg(Text(i_user), Flag(i_added));
            });
            SetLogSink(this);
        }

        ~Recorder() override
        {
            if (GetLogSink() == this)
                SetLogSink(nullptr);
        }

        void ShowLogLine(const QString& i_log, const QString& i_line) override
        {
            if (i_log == "server")
                m_events << "log: " + i_line.section("] ", 1);
        }

        static QString Flag(bool i_value) { return i_value ? "true" : "false"; }

        QStringList m_events;
    };

    // A request the double never sees otherwise: once it has arrived, everything the
    // client wrote before it has arrived too.
    constexpr quint32 kFlush = 4244;
    // A message the client never gets otherwise: once it is decoded, everything sent
    // before it has been decoded too.
    constexpr quint32 kMarker = 999999;

    // Sends kFlush over the client's connection and waits for the double to have it.
    inline bool Flush(Server& io_client, ServerDouble& io_double)
    {
        MemStream l_flush;
        l_flush.Write(static_cast<unsigned int>(kFlush));
        io_client.SendMessage(l_flush, false);
        return io_double.WaitForFrame(kFlush).has_value();
    }

    inline QByteArray Body(quint32 i_code, const QByteArray& i_payload = {})
    {
        return WireWriter().UInt32(i_code).Raw(i_payload).Bytes();
    }

    inline QByteArray Str(const QByteArray& i_text)
    {
        return WireWriter().String(i_text).Bytes();
    }

    inline QByteArray U32(quint32 i_value)
    {
        return WireWriter().UInt32(i_value).Bytes();
    }

    inline QByteArray U8(quint8 i_value)
    {
        return WireWriter().UInt8(i_value).Bytes();
    }

    inline QByteArray I32(qint32 i_value)
    {
        return WireWriter().Int32(i_value).Bytes();
    }

    inline QByteArray Stats(qint32 i_speed, qint64 i_downloads, qint32 i_files, qint32 i_folders)
    {
        return WireWriter().Stats(i_speed, i_downloads, i_files, i_folders).Bytes();
    }

    // A list or set of strings / of int32 as the wire carries it.
    inline QByteArray Strings(const QList<QByteArray>& i_texts)
    {
        return WireWriter().StringList(i_texts).Bytes();
    }

    inline QByteArray Ints(const QList<qint32>& i_values)
    {
        return WireWriter().Int32List(i_values).Bytes();
    }

    // Everything one test case works with: the client, the double, what the client
    // emitted and logged, and what the client decoded.
    struct Scene
    {
        std::unique_ptr<DataSaver> mp_saver;
        std::unique_ptr<ServerDouble> mp_double;
        std::unique_ptr<Server> mp_server;
        std::unique_ptr<Recorder> mp_recorder;
        QList<quint32> m_decoded;

        Scene()
            : mp_saver(std::make_unique<DataSaver>()),
              mp_double(std::make_unique<ServerDouble>())
        {
            mp_double->ExportAddress();
            mp_server = std::make_unique<Server>();
            mp_recorder = std::make_unique<Recorder>(*mp_server);
            mp_server->SetMessageTap([this](int i_code, const char*, long) { m_decoded << quint32(i_code); });
        }

        ~Scene()
        {
            mp_recorder.reset();
            mp_server.reset();
            mp_double.reset();
        }

        Server& S() { return *mp_server; }
        int Session() const { return mp_double->LastSession(); }
        QStringList& Events() { return mp_recorder->m_events; }
        void Note(const QString& i_note) { Events() << i_note; }

        bool WaitForStatus(ConnectionStatus i_status)
        {
            return QTest::qWaitFor([&] { return mp_server->GetConnectionStatus() == i_status; }, kPatientWaitMs);
        }

        bool LogIn()
        {
            mp_server->Connect();
            return WaitForStatus(CS_CONNECTED);
        }

        // Opens the link and sends the login, which the double leaves unanswered:
        // the client stays connecting until AnswerLogin.
        bool LogInUnanswered()
        {
            mp_double->SetLoginMode(ServerDouble::LoginMode::Silent);
            const int l_logins = mp_double->Logins().size();
            mp_server->Connect();
            return mp_double->WaitForLogin(l_logins + 1) && mp_server->GetConnectionStatus() == CS_CONNECTING;
        }

        bool AnswerLogin()
        {
            mp_double->SetLoginMode(ServerDouble::LoginMode::Accept);
            return mp_double->SendLoginAccepted(Session()) && WaitForStatus(CS_CONNECTED);
        }

        // Ends the link at the client's request and logs in again.
        bool LogInAgain()
        {
            const int l_logins = mp_double->Logins().size();
            mp_server->Disconnect();
            mp_server->Connect();
            return WaitForStatus(CS_CONNECTED) && mp_double->Logins().size() == l_logins + 1;
        }

        // Sends message bodies (code included) and waits until the client has decoded
        // all of them.
        bool Deliver(const QList<QByteArray>& i_bodies)
        {
            m_decoded.clear();
            for (const QByteArray& l_body : i_bodies)
                if (!mp_double->SendRaw(Session(), MakeFrame(l_body)))
                    return false;
            if (!mp_double->Send(Session(), kMarker))
                return false;
            return QTest::qWaitFor([&] { return m_decoded.contains(kMarker); }, kPatientWaitMs);
        }

        // The bodies the double received from index i_from on, the login and the
        // flush request left out; waits for everything written so far to arrive.
        QList<QByteArray> Received(int i_from = 0)
        {
            if (!Flush(*mp_server, *mp_double))
                return {"<flush lost>"};
            QList<QByteArray> l_bodies;
            const QList<WireFrame>& l_frames = mp_double->Frames();
            for (qsizetype l_index = i_from; l_index < l_frames.size(); ++l_index)
                if (l_frames[l_index].code != ServerCode::Login && l_frames[l_index].code != kFlush)
                    l_bodies << l_frames[l_index].body;
            return l_bodies;
        }
    };

    using Act = std::function<void(Scene&)>;
}

Q_DECLARE_METATYPE(ServerScene::Act)
