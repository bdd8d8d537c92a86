#include "server/DNetManager.h"
#include "server/DNetManagerInternal.h"

#include "data/Log.h"
#include "data/TimerManager.h"
#include "platform/HeldDescriptors.h"
#include "server/Settings.h"

#include <QByteArray>
#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <vector>

DNetManager* dnetManager = nullptr;
QObject* gp_dnetPeerMessaging = nullptr;

using namespace DNetManagerInternal;

namespace
{
    // Message codes of the distributed network.
    enum : unsigned char
    {
        DNET_SEARCH_REQUEST = 3,
        DNET_LEVEL = 4,
        DNET_GROUP_LEADER = 5,
        DNET_CHILD_DEPTH = 7
    };

    // The kind of search whose fields the node reads: the peer code of a file
    // search on behalf of another user.
    constexpr unsigned int PM_INDIRECT_FILE_SEARCH_REQUEST = 49;

    QByteArray FrameOf(const char* ip_body, long i_length)
    {
        QByteArray l_frame;
        l_frame.reserve(qsizetype(i_length) + 4);
        const quint32 l_length = quint32(i_length);
        const char l_header[4] = {char(l_length & 0xFF), char((l_length >> 8) & 0xFF), char((l_length >> 16) & 0xFF),
                                  char((l_length >> 24) & 0xFF)};
        l_frame.append(l_header, 4);
        l_frame.append(ip_body, qsizetype(i_length));
        return l_frame;
    }

    MemStream LevelBody(int i_level)
    {
        MemStream l_body;
        l_body.Write(static_cast<unsigned char>(DNET_LEVEL));
        l_body.Write(i_level);
        return l_body;
    }

    MemStream GroupLeaderBody(const std::string& i_leader)
    {
        MemStream l_body;
        l_body.Write(static_cast<unsigned char>(DNET_GROUP_LEADER));
        l_body.Write(i_leader);
        return l_body;
    }
}

DNetManager::DNetManager()
    : QObject(nullptr),
      m_readDepth(0),
      mp_forChildrenSkipUser(nullptr),
      mp_parentUser(nullptr),
      m_parentMinSpeed(-1),
      m_parentSpeedConnectionRatio(-1),
      m_couldParent(false)
{
    dnetManager = this;

    connect(gp_server, &Server::DNetParentMinSpeed, this, &DNetManager::OnDNetParentMinSpeed);
    connect(gp_server, &Server::DNetParentSpeedConnectionRatio, this, &DNetManager::OnDNetParentSpeedConnectionRatio);
    connect(gp_server, &Server::DNetPossibleParents, this, &DNetManager::OnDNetPossibleParents);
    connect(gp_server, &Server::DNetMessage, this, &DNetManager::OnDNetMessage);
    connect(gp_server, &Server::DNetDeliveryReport, this, &DNetManager::OnDNetDeliveryReport);
    connect(gp_server, &Server::DNetReset, this, &DNetManager::OnDNetReset);

    Type* lp_user = d.GetType("user");
    Type* lp_attempted = d.NewType("attempted_dnet_connection", false, true, true);
    lp_user->RelateToType(lp_attempted, Many, One, false);

    connect(gp_server, &Server::Connected, this, &DNetManager::OnConnected);

    Type* lp_global = d.NewType("dnet_global", true, false, true);
    Type* lp_value = d.NewType("dnet_value", false, false, true);
    Type* lp_child = d.NewType("dnet_child", true, false, true);
    Type* lp_childDepth = d.NewType("dnet_child_depth", false, false, true);
    Type* lp_candidate = d.NewType("dnet_parent_candidate", true, false, true);
    Type* lp_candidateLevel = d.NewType("dnet_candidate_level", false, false, true);
    Type* lp_candidateLeader = d.NewType("dnet_candidate_leader", false, false, true);
    lp_global->RelateToType(lp_value, Many, One, false);
    lp_child->RelateToType(lp_user, One, One, false);
    lp_child->RelateToType(lp_childDepth, Many, One, false);
    lp_candidate->RelateToType(lp_user, Many, One, false);
    lp_candidate->RelateToType(lp_candidateLevel, Many, One, false);
    lp_candidate->RelateToType(lp_candidateLeader, Many, One, false);
    // However a child's item goes, its link goes from the list of children.
    lp_child->ItemRemovedEvent.AddHandler(
        AddDataHandler(new EventHandler<DNetManager, Item*>(this, &DNetManager::OnChildItemRemoved)));

    // Every new value of the user's own speed, the one loaded from the data file too.
    PathNode* lp_speed = new PathNode(d.GetType("global")->GetItem("upload_speed"));
    new PathNode(lp_speed, "global_value", NewlyConnected);
    d.AddPathEventHandler(lp_speed,
                          AddDataHandler(new EventHandler<DNetManager, Item*>(this, &DNetManager::OnReceivedOwnUploadSpeed)));

    if (gp_dnetPeerMessaging != nullptr)
        AttachPeerMessaging(gp_dnetPeerMessaging);
    if (timerManager != nullptr)
        connect(&timerManager->m_everyHalfMinute, &QTimer::timeout, this, &DNetManager::EveryHalfMinute);
}

void DNetManager::AttachPeerMessaging(QObject* ip_messenger)
{
    // Unique connections: the constructor may have attached already.
    connect(ip_messenger, SIGNAL(DNetConnectionAccepted(std::string,QTcpSocket*)), this,
            SLOT(OnDNetConnectionAccepted(std::string,QTcpSocket*)), Qt::UniqueConnection);
    connect(ip_messenger, SIGNAL(DNetConnectionRequested(std::string,QTcpSocket*)), this,
            SLOT(OnDNetConnectionRequested(std::string,QTcpSocket*)), Qt::UniqueConnection);
    connect(this, SIGNAL(DNetConnectionWanted(std::string)), ip_messenger, SLOT(RequestDNetConnection(std::string)),
            Qt::UniqueConnection);
    // Queued: trying the next user inside the report of a failure could fail and
    // report again inside it, one level deeper for every user of a long list.
    connect(ip_messenger, SIGNAL(DNetConnectionFailed(std::string)), this, SLOT(OnDNetConnectionFailed(std::string)),
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

DNetManager::~DNetManager()
{
    // The links still held end with the node; nobody hears of them any more.
    const QList<QTcpSocket*> l_sockets = findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket* lp_socket : l_sockets)
    {
        QObject::disconnect(lp_socket, nullptr, nullptr, nullptr);
        delete lp_socket;
    }
}

QTcpSocket* DNetManager::FindLink(const std::string& i_key) const
{
    for (QObject* lp_object : children())
    {
        QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(lp_object);
        if (lp_socket != nullptr && SocketKey(lp_socket) == i_key)
            return lp_socket;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Links

void DNetManager::ConnectLinkSignals(QTcpSocket* ip_socket, bool i_child)
{
    // Ours from now on: the socket goes with the node at the latest.
    ip_socket->setParent(this);
    if (i_child)
    {
        connect(ip_socket, &QTcpSocket::readyRead, this, &DNetManager::OnChildSocketReadyToRead);
        connect(ip_socket, &QTcpSocket::errorOccurred, this, &DNetManager::OnChildSocketError);
        connect(ip_socket, &QTcpSocket::disconnected, this, &DNetManager::OnChildSocketClosed);
    }
    else
    {
        connect(ip_socket, &QTcpSocket::readyRead, this, &DNetManager::OnSocketReadyToRead);
        connect(ip_socket, &QTcpSocket::errorOccurred, this, &DNetManager::OnSocketError);
        connect(ip_socket, &QTcpSocket::disconnected, this, &DNetManager::OnSocketClosed);
    }
    // Bytes that came behind the first message are already in the socket and raise
    // no readyRead of their own. Read them once the hand-over has returned.
    if (ip_socket->bytesAvailable() > 0)
        ReadWaitingBytes(ip_socket, i_child);
}

void DNetManager::ReadWaitingBytes(QTcpSocket* ip_socket, bool i_child)
{
    QPointer<QTcpSocket> l_socket(ip_socket);
    QTimer::singleShot(0, this, [this, l_socket, i_child] {
        if (l_socket.isNull())
            return;
        // Only while the link is still the kind it was when the bytes came.
        const std::string l_key = SocketKey(l_socket);
        const bool l_isChild = !d.GetType("dnet_child")->HasItem(l_key).IsNull();
        if (l_isChild != i_child)
            return;
        ReadFrames(l_socket, i_child);
    });
}

void DNetManager::CutLinkSignals(QTcpSocket* ip_socket)
{
    ForgetPartialFrame(ip_socket);
    QObject::disconnect(ip_socket, &QTcpSocket::readyRead, nullptr, nullptr);
    QObject::disconnect(ip_socket, &QTcpSocket::errorOccurred, nullptr, nullptr);
    QObject::disconnect(ip_socket, &QTcpSocket::disconnected, nullptr, nullptr);
}

void DNetManager::DropLink(QTcpSocket* ip_socket)
{
    CutLinkSignals(ip_socket);
    ip_socket->abort();
    // Its descriptor is free now, not when the event loop deletes it.
    platform::HeldDescriptors::Release(ip_socket);
    ip_socket->deleteLater();
}

void DNetManager::CloseLink(QTcpSocket* ip_socket)
{
    // Whatever was still waiting to go out to a link that broke the protocol is
    // dropped with it: the link ends now, and its closed-handler runs now.
    if (ip_socket != nullptr)
        ip_socket->abort();
}

bool DNetManager::TakesChildFrom(const std::string& i_user) const
{
    if (d.GetType("dnet_child")->GetItemCount() < m_maximumChildren)
        return true;
    return !d.GetType("user")->HasItem(i_user).HasItem("dnet_child").IsNull();
}

void DNetManager::OnDNetConnectionRequested(std::string i_user, QTcpSocket* ip_socket)
{
    const std::size_t l_children = d.GetType("dnet_child")->GetItemCount();
    if (!TakesChildFrom(i_user))
    {
        if (m_childRefusals.Begins(QDateTime::currentMSecsSinceEpoch()))
            Log(kLogArea, 1,
                QString("Child connection from %1 refused: %2 children already, the most taken").arg(Latin1(i_user)).arg(l_children));
        DropLink(ip_socket);
        return;
    }
    Log(kLogArea, 1, QString("Child connection accepted from %1").arg(Latin1(i_user)));
    // What the other children were given so far is theirs, not the newcomer's.
    FlushChildren();
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    ItemPtr l_old = l_user.HasItem("dnet_child");
    if (!l_old.IsNull())
    {
        Log(kLogArea, 2, "Child connection already found, closing old connection.");
        QTcpSocket* lp_old = FindLink(l_old->GetValue());
        l_old.Remove();
        if (lp_old != nullptr && lp_old != ip_socket)
            DropLink(lp_old);
    }
    ItemPtr l_child = d.GetType("dnet_child")->GetItem(SocketKey(ip_socket));
    l_child.Connect(l_user);
    m_childLinks.push_back(ChildLink{ip_socket, l_child, l_user});

    // The new child learns where it stands at once; the first frames are its.
    ItemPtr l_level = KeyValue("dnet_level");
    if (!l_level.IsNull())
    {
        MemStream l_body = LevelBody(NumberOf(l_level, -1));
        ip_socket->write(FrameOf(l_body.GetBuffer(), l_body.GetWriteIndex()));
    }
    ItemPtr l_leader = KeyValue("dnet_group_leader");
    if (!l_leader.IsNull())
    {
        MemStream l_body = GroupLeaderBody(l_leader->GetValue());
        ip_socket->write(FrameOf(l_body.GetBuffer(), l_body.GetWriteIndex()));
    }
    ConnectLinkSignals(ip_socket, true);
}

// ---------------------------------------------------------------------------
// Reading

void DNetManager::OnSocketReadyToRead()
{
    if (QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender()))
        ReadFrames(lp_socket, false);
}

void DNetManager::OnChildSocketReadyToRead()
{
    if (QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender()))
        ReadFrames(lp_socket, true);
}

void DNetManager::ReadFrames(QTcpSocket* ip_socket, bool i_child)
{
    // Whatever the frames of this pass send the children goes out when it ends.
    struct Pass
    {
        DNetManager& m_node;
        explicit Pass(DNetManager& io_node) : m_node(io_node) { ++m_node.m_readDepth; }
        ~Pass()
        {
            if (--m_node.m_readDepth == 0)
                m_node.FlushChildren();
        }
    } l_pass(*this);
    QPointer<QTcpSocket> l_guard(ip_socket);
    for (;;)
    {
        // A handler may have ended the link.
        if (l_guard.isNull() || !ip_socket->isOpen())
            return;
        const qint64 l_available = ip_socket->bytesAvailable();
        if (l_available < 4)
        {
            HoldPartialFrame(ip_socket, l_available);
            return;
        }
        unsigned char l_header[4];
        if (ip_socket->peek(reinterpret_cast<char*>(l_header), 4) != 4)
            return;
        const qint32 l_length = qFromLittleEndian<qint32>(l_header);
        // A negative length would put the reader out of step with the stream for
        // good, and a huge one would have us buffer what the peer only announced.
        if (l_length < 0 || l_length > MAXIMUM_FRAME_LENGTH)
        {
            Log(kLogArea, 1,
                QString("Frame of %1 bytes announced on a distributed network connection, at most %2 allowed, closing connection")
                    .arg(l_length)
                    .arg(MAXIMUM_FRAME_LENGTH));
            CloseLink(ip_socket);
            return;
        }
        if (l_available - 4 < l_length)
        {
            HoldPartialFrame(ip_socket, l_available);
            return;
        }

        ip_socket->skip(4);
        m_readBuffer.ResetIndices();
        if (m_readBuffer.GetBufferSize() < l_length && !m_readBuffer.ReserveBuffer(l_length))
        {
            Log(kLogArea, 1, QString("No memory for a frame of %1 bytes, closing connection").arg(l_length));
            CloseLink(ip_socket);
            return;
        }
        if (ip_socket->read(m_readBuffer.GetBuffer(), l_length) != l_length)
            return;
        m_readBuffer.AdvanceWriteIndex(l_length);
        if (m_messageTap)
            m_messageTap(ip_socket, m_readBuffer.GetBuffer(), l_length);
        if (i_child)
            HandleChildMessage(ip_socket, m_readBuffer);
        else
            HandleMessage(ip_socket, m_readBuffer);
    }
}

void DNetManager::HoldPartialFrame(QTcpSocket* ip_socket, qint64 i_bytes)
{
    auto l_it = m_partialFrames.find(ip_socket);
    if (l_it == m_partialFrames.end())
    {
        if (i_bytes <= qint64(FRAME_BUDGET_FLOOR))
            return;
        l_it = m_partialFrames.try_emplace(ip_socket).first;
        l_it->second.SetDrop([this, ip_socket](std::size_t i_held) { DropForFrameBudget(ip_socket, i_held); });
    }
    if (!l_it->second.Hold(std::size_t(i_bytes)))
        DropForFrameBudget(ip_socket, std::size_t(i_bytes));
}

void DNetManager::DropForFrameBudget(QTcpSocket* ip_socket, std::size_t i_held)
{
    if (NoteFrameBudgetDrop())
        Log(kLogArea, 1,
            QString("Partly received frames would hold more than the %1 bytes allowed over all connections, closing the "
                    "distributed network link that holds the most: %2 bytes (%3 closed for this so far; those that follow "
                    "within %4 ms of each other are not logged)")
                .arg(GetFrameBudget())
                .arg(i_held)
                .arg(GetFrameBudgetDrops())
                .arg(GetFrameBudgetQuietTime()));
    ForgetPartialFrame(ip_socket);
    CloseLink(ip_socket);
}

// ---------------------------------------------------------------------------
// Messages from the parent, candidates and the server

void DNetManager::OnDNetMessage(MemStream& i_message)
{
    HandleMessage(nullptr, i_message);
}

void DNetManager::HandleMessage(QTcpSocket* ip_socket, MemStream& i_message)
{
    // What a forward passes on: the message from its code byte to its end, as it
    // came. Valid while the message is handled: nothing writes to the stream.
    const char* const lp_body = i_message.GetReadBuffer();
    const long l_bodyLength = i_message.GetPendingReadLength();

    unsigned char l_code = 0;
    if (!i_message.Read(l_code))
    {
        Log(kLogArea, 1, "Error reading message code, closing parent/candidate connection");
        CloseLink(ip_socket);
        return;
    }

    // Where the message comes from: the server, the parent or a candidate. The user
    // of the link it came over never gets it back.
    bool l_fromParent = false;
    ItemPtr l_candidate;
    ItemPtr l_sourceUser;
    if (ip_socket != nullptr && ip_socket == mp_parentLink.data())
    {
        l_fromParent = true;
        l_sourceUser = mp_parentUser;
    }
    else if (ip_socket != nullptr)
    {
        const std::string l_key = SocketKey(ip_socket);
        if (HasParent())
        {
            if (KeyValue("dnet_parent_socket").AsString() != l_key)
            {
                DropLink(ip_socket);
                return;
            }
            l_fromParent = true;
            l_sourceUser = d.GetType("user")->HasItem(KeyValue("dnet_parent_user")->GetValue());
        }
        else
        {
            l_candidate = d.GetType("dnet_parent_candidate")->HasItem(l_key);
            if (l_candidate.IsNull())
            {
                DropLink(ip_socket);
                return;
            }
            l_sourceUser = l_candidate.HasItem("user");
        }
    }

    switch (l_code)
    {
    case DNET_LEVEL:
    {
        const int l_current = NumberOf(KeyValue("dnet_level"), -1);
        int l_read = 0;
        // The highest level has no level below it.
        if (!i_message.Read(l_read) || l_read == INT_MAX)
        {
            CloseLink(ip_socket);
            return;
        }
        const int l_level = l_read == -1 ? -1 : l_read + 1;
        if (!l_candidate.IsNull() && l_level != -1)
            l_candidate.Connect(d.GetType("dnet_candidate_level")->GetItem(l_level));
        if (!l_fromParent || l_level == l_current)
            return;
        Log(kLogArea, 1, QString("Received level from parent, updating to %1").arg(l_level));
        if (l_level == -1)
            ClearKey("dnet_level");
        else
            SetKey("dnet_level", l_level);
        gp_server->SendDNetLevel(l_level);
        SendLevelToChildren(l_level, l_sourceUser);
        return;
    }

    case DNET_GROUP_LEADER:
    {
        std::string l_leader;
        if (!i_message.Read(l_leader))
        {
            CloseLink(ip_socket);
            return;
        }
        const std::string l_current = KeyValue("dnet_group_leader").AsString();
        if (!l_candidate.IsNull())
            l_candidate.Connect(d.GetType("dnet_candidate_leader")->GetItem(l_leader));
        if (!l_fromParent || l_leader == l_current)
            return;
        Log(kLogArea, 1, QString("Received group leader from parent, updating to %1").arg(Latin1(l_leader)));
        SetKey("dnet_group_leader", l_leader);
        gp_server->SendDNetGroupLeader(l_leader);
        SendToChildren(lp_body, l_bodyLength, l_sourceUser);
        return;
    }

    case DNET_SEARCH_REQUEST:
    {
        unsigned int l_kind = 0;
        if (!i_message.Read(l_kind))
        {
            CloseLink(ip_socket);
            return;
        }
        if (l_kind != PM_INDIRECT_FILE_SEARCH_REQUEST)
        {
            SendToChildren(lp_body, l_bodyLength, l_sourceUser);
            return;
        }
        std::string l_user;
        unsigned int l_token = 0;
        std::string l_query;
        if (!i_message.Read(l_user) || !i_message.Read(l_token) || !i_message.Read(l_query))
        {
            CloseLink(ip_socket);
            return;
        }
        QPointer<QTcpSocket> l_guard(ip_socket);
        emit DNetSearchRequest(l_user, l_token, l_query);
        if (!l_fromParent && ip_socket != nullptr && !l_guard.isNull() && !HasParent())
        {
            // Looked up again: the receivers of the search may have changed the graph.
            ItemPtr l_adoptee = d.GetType("dnet_parent_candidate")->HasItem(SocketKey(ip_socket));
            // A user that hangs below us cannot also be above us: searches would
            // go round between the two for ever.
            if (!l_adoptee.IsNull() && l_adoptee.HasItem("user").HasItem("dnet_child").IsNull())
                AdoptCandidate(l_adoptee, ip_socket);
        }
        SendToChildren(lp_body, l_bodyLength, l_sourceUser);
        return;
    }

    default:
        return;
    }
}

// ---------------------------------------------------------------------------
// Messages from children

void DNetManager::HandleChildMessage(QTcpSocket* ip_socket, MemStream& i_message)
{
    unsigned char l_code = 0;
    if (!i_message.Read(l_code))
    {
        Log(kLogArea, 1, "Error reading message code, closing child connection");
        CloseLink(ip_socket);
        return;
    }
    ItemPtr l_child = d.GetType("dnet_child")->HasItem(SocketKey(ip_socket));
    if (l_child.IsNull())
    {
        DropLink(ip_socket);
        return;
    }
    Log(kLogArea, 1, QString("Received message from child, code %1").arg(l_code));
    if (l_code != DNET_CHILD_DEPTH)
        return;

    int l_depth = 0;
    // No subtree is deeper than the largest depth: the node's own would not fit.
    if (!i_message.Read(l_depth) || l_depth == INT_MAX)
    {
        CloseLink(ip_socket);
        return;
    }
    Log(kLogArea, 1, QString("Received child depth %1 from %2").arg(l_depth).arg(Latin1(l_child.HasItem("user").AsString())));
    l_child.Connect(d.GetType("dnet_child_depth")->GetItem(l_depth));
    DetermineChildDepth();
}

// ---------------------------------------------------------------------------
// Writing to children

void DNetManager::SendMessageToChildren(MemStream& i_message)
{
    SendToChildren(i_message.GetBuffer(), i_message.GetWriteIndex(), ItemPtr());
}

void DNetManager::SendLevelToChildren(int i_level, ItemPtr i_skipUser)
{
    MemStream l_body = LevelBody(i_level);
    SendToChildren(l_body.GetBuffer(), l_body.GetWriteIndex(), i_skipUser);
}

void DNetManager::SendGroupLeaderToChildren(const std::string& i_leader, ItemPtr i_skipUser)
{
    MemStream l_body = GroupLeaderBody(i_leader);
    SendToChildren(l_body.GetBuffer(), l_body.GetWriteIndex(), i_skipUser);
}

void DNetManager::SendToChildren(const char* ip_body, long i_length, ItemPtr i_skipUser)
{
    if (m_childLinks.empty())
        return;
    // Frames for different users to skip cannot share one write.
    if (!m_forChildren.isEmpty() && mp_forChildrenSkipUser != i_skipUser)
        FlushChildren();
    mp_forChildrenSkipUser = i_skipUser;
    // Copied at once: the body may be the receive buffer, which the next frame reuses.
    const quint32 l_length = quint32(i_length);
    const char l_header[4] = {char(l_length & 0xFF), char((l_length >> 8) & 0xFF), char((l_length >> 16) & 0xFF),
                              char((l_length >> 24) & 0xFF)};
    m_forChildren.append(l_header, 4);
    m_forChildren.append(ip_body, qsizetype(i_length));
    if (m_readDepth == 0)
        FlushChildren();
}

void DNetManager::FlushChildren()
{
    if (m_forChildren.isEmpty())
        return;
    const QByteArray l_bytes = std::move(m_forChildren);
    m_forChildren = QByteArray();
    Item* const lp_skipUser = mp_forChildrenSkipUser;
    mp_forChildrenSkipUser = nullptr;

    // A copy: a write that fails at once ends its child, which leaves the list.
    const std::vector<ChildLink> l_links = m_childLinks;
    std::vector<QTcpSocket*> l_behind;
    for (const ChildLink& l_link : l_links)
    {
        QTcpSocket* lp_socket = l_link.mp_socket.data();
        // What comes from a user never goes back to that user.
        if (lp_socket == nullptr || !lp_socket->isOpen() || l_link.mp_user == lp_skipUser)
            continue;
        lp_socket->write(l_bytes);
        // Bytes wait in the socket until the event loop runs, so a burst of frames
        // piles up even for a child that keeps up: only what the system will not
        // take from us now counts against the child.
        if (lp_socket->bytesToWrite() > MAXIMUM_CHILD_BACKLOG)
        {
            lp_socket->flush();
            if (lp_socket->bytesToWrite() > MAXIMUM_CHILD_BACKLOG)
                l_behind.push_back(lp_socket);
        }
    }
    for (QTcpSocket* lp_socket : l_behind)
    {
        // A failed flush may have ended the link already.
        const bool l_stillChild = std::any_of(m_childLinks.begin(), m_childLinks.end(),
                                              [lp_socket](const ChildLink& i_link) { return i_link.mp_socket == lp_socket; });
        if (!l_stillChild)
            continue;
        Log(kLogArea, 1, QString("Child connection has %1 bytes waiting to be sent, closing it").arg(lp_socket->bytesToWrite()));
        CutLinkSignals(lp_socket);
        lp_socket->abort();
        RemoveChild(lp_socket);
    }
}

void DNetManager::OnChildItemRemoved(Item* ip_item)
{
    m_childLinks.erase(std::remove_if(m_childLinks.begin(), m_childLinks.end(),
                                      [ip_item](const ChildLink& i_link) { return i_link.mp_child == ip_item; }),
                       m_childLinks.end());
}

// ---------------------------------------------------------------------------
// Closed links

void DNetManager::OnSocketError(QAbstractSocket::SocketError)
{
    OnSocketClosed();
}

void DNetManager::OnSocketClosed()
{
    QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender());
    if (lp_socket == nullptr)
        return;
    const std::string l_key = SocketKey(lp_socket);
    ItemPtr l_parentSocket = KeyValue("dnet_parent_socket");
    bool l_candidateGone = false;
    if (!l_parentSocket.IsNull() && l_parentSocket->GetValue() == l_key)
    {
        Log(kLogArea, 1, "Parent socket closed");
        mp_parentLink.clear();
        mp_parentUser = nullptr;
        ClearKey("dnet_parent_user");
        ClearKey("dnet_parent_socket");
        ClearKey("dnet_group_leader");
        ClearKey("dnet_level");
        gp_server->SendDNetHasParent(false);
        gp_server->SendDNetGroupLeader("");
        gp_server->SendDNetLevel(-1);
    }
    else if (ItemPtr l_candidate = d.GetType("dnet_parent_candidate")->HasItem(l_key); !l_candidate.IsNull())
    {
        Log(kLogArea, 1, "Parent candidate socket closed");
        m_candidatesSince.erase(l_key);
        l_candidate.Remove();
        l_candidateGone = true;
    }
    ForgetPartialFrame(lp_socket);
    lp_socket->deleteLater();
    // Its room goes to the next user waiting.
    if (l_candidateGone)
        TryKeptPossibleParents();
}

void DNetManager::OnChildSocketError(QAbstractSocket::SocketError)
{
    OnChildSocketClosed();
}

void DNetManager::OnChildSocketClosed()
{
    if (QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender()))
        RemoveChild(lp_socket);
}

void DNetManager::RemoveChild(QTcpSocket* ip_socket)
{
    Log(kLogArea, 1, "Child socket closed");
    CutLinkSignals(ip_socket);
    ip_socket->deleteLater();
    ItemPtr l_child = d.GetType("dnet_child")->HasItem(SocketKey(ip_socket));
    if (l_child.IsNull())
        Log(kLogArea, 2, "Child socket item not found, aborting");
    else
        l_child.Remove();
}

// ---------------------------------------------------------------------------
// The server's messages

void DNetManager::OnDNetDeliveryReport(int i_req)
{
    Log(kLogArea, 1, QString("Received DNet delivery report request, req %1").arg(i_req));
}

void DNetManager::OnDNetReset()
{
    Log(kLogArea, 1, "Received DNet reset request");
}

void DNetManager::OnConnected()
{
    gp_server->SendDNetHasParent(HasParent());
    m_couldParent = false;
    ItemPtr l_leader = KeyValue("dnet_group_leader");
    if (!l_leader.IsNull())
        gp_server->SendDNetGroupLeader(l_leader->GetValue());
    ItemPtr l_level = KeyValue("dnet_level");
    if (!l_level.IsNull())
        gp_server->SendDNetLevel(NumberOf(l_level, -1));
    DetermineCanParent();
}

// ---------------------------------------------------------------------------
// Capacity and depth

void DNetManager::OnDNetParentMinSpeed(int i_speed)
{
    Log(kLogArea, 1, QString("Received parent minimum speed %1").arg(i_speed));
    m_parentMinSpeed = i_speed;
    DetermineCanParent();
}

void DNetManager::OnDNetParentSpeedConnectionRatio(int i_ratio)
{
    Log(kLogArea, 1, QString("Received parent speed connection ratio %1").arg(i_ratio));
    m_parentSpeedConnectionRatio = i_ratio;
    DetermineCanParent();
}

void DNetManager::OnReceivedOwnUploadSpeed(Item*)
{
    DetermineCanParent();
}

void DNetManager::DetermineCanParent()
{
    if (m_parentMinSpeed == -1 || m_parentSpeedConnectionRatio == -1)
        return;
    // A value that is no number is as good as none.
    int l_readSpeed = 0;
    if (!ReadNumberSetting("upload_speed", l_readSpeed, kLogArea))
        return;
    const long long l_speed = l_readSpeed;

    Log(kLogArea, 1, "Determining whether we can accept child connections.");
    bool l_decision = false;
    // In 64 bits: the server's numbers and the speed times ten overflow 32.
    if (l_speed < static_cast<long long>(m_parentMinSpeed) * 1024)
        Log(kLogArea, 2, "Below minimum parent speed, so no.");
    else
    {
        // No ratio above zero, no room for children.
        const long long l_capacity =
            m_parentSpeedConnectionRatio == 0 ? 0 : ((l_speed * 10) / 1024) / m_parentSpeedConnectionRatio;
        const long long l_children = static_cast<long long>(d.GetType("dnet_child")->GetItemCount());
        Log(kLogArea, 2, QString("Currently have %1 child connections, max capacity %2").arg(l_children).arg(l_capacity));
        // No room either at our own ceiling, whatever the speed allows.
        l_decision = m_parentSpeedConnectionRatio > 0 && l_capacity > l_children
                     && l_children < static_cast<long long>(m_maximumChildren);
    }
    if (l_decision == m_couldParent)
    {
        Log(kLogArea, 2, "No status change, not notifying.");
        return;
    }
    m_couldParent = l_decision;
    Log(kLogArea, 2, "Status changed, sending notification.");
    gp_server->SendDNetCanParent(l_decision);
}

void DNetManager::DetermineChildDepth()
{
    const int l_current = NumberOf(KeyValue("dnet_child_depth"), 0);
    int l_depth = 0;
    for (Item* lp_depth : d.GetType("dnet_child_depth")->GetItems())
    {
        if (!lp_depth->IsConnected("dnet_child"))
            continue;
        // A depth read from a child is below the largest int, so one more fits.
        const int l_below = NumberOf(lp_depth, -1) + 1;
        if (l_below > l_depth)
            l_depth = l_below;
    }
    if (l_depth == l_current)
        return;
    Log(kLogArea, 1, QString("New child depth is %1").arg(l_depth));
    if (l_depth != 0)
        SetKey("dnet_child_depth", l_depth);
    else
        ClearKey("dnet_child_depth");
    gp_server->SendChildDepth(l_depth != 0);
}
