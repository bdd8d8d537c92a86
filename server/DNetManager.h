#pragma once

// This client's node in the distributed search tree. It asks peer messaging for
// links to the possible parents that the server proposes, keeps the links that come
// up as parent candidates and adopts the first one that sends a complete file search;
// it accepts every child link that other users open towards it; it hands every file
// search to DNetSearchRequest and passes each one on, byte for byte, to all of its
// children; and it reports its parent, level, group leader, capacity and child depth
// to the server. Reached through `dnetManager`.
//
// The node's state lives in the item graph (parent, level and group leader under
// `dnet_global` keys, one `dnet_child` or `dnet_parent_candidate` item per link,
// named by its socket's address). The sockets themselves are children of the node
// from the moment it takes them over, so they go with it.
//
// Everything runs on the GUI thread; every signal is delivered directly.

#include "data/Data.h"
#include "data/LogBurst.h"
#include "data/MemStream.h"
#include "server/FrameBudget.h"
#include "server/Server.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

class DNetManager : public QObject, public DataHandler
{
    Q_OBJECT

public:
    // The largest frame any link may announce. The largest frame a sound peer sends
    // is a search with two strings at the reader's limit (262,161 bytes); a longer
    // announcement closes the link before anything is buffered for it.
    static constexpr qint32 MAXIMUM_FRAME_LENGTH = 1024 * 1024;
    // A child that leaves this many bytes unread behind it is cut off: otherwise
    // one stalled child would make every search it misses grow our memory.
    static constexpr qint64 MAXIMUM_CHILD_BACKLOG = 4 * 1024 * 1024;
    // A child costs a descriptor, its unread backlog and a copy of every search, and
    // anyone can open a child link without the server. Past this many a new child
    // is refused (a child that comes back still replaces its old link), and the
    // server hears that there is no room.
    static constexpr std::size_t MAXIMUM_CHILDREN = 50;
    // Every user of a possible-parents list costs an outgoing socket and a request
    // the server relays, and a list may name any number of users. Attempts under way
    // and candidate links together stay at most this many; the users of a list past
    // the room left wait their turn in list order, not marked tried until they are,
    // and are tried as attempts fail and candidates go. An honest server proposes a
    // handful.
    static constexpr std::size_t MAXIMUM_PARENT_CANDIDATES = 10;
    // The most users of a list kept waiting for room; the rest of the list is
    // dropped. A hostile list may be as long as a server frame allows.
    static constexpr std::size_t MAXIMUM_KEPT_POSSIBLE_PARENTS = 200;
    // A candidate link that has not become the parent this long after it came up is
    // closed. An attempt makes room as soon as peer messaging gives it up; one that
    // is neither given up nor come up this long after it was asked for is given up
    // here all the same.
    static constexpr qint64 PARENT_CANDIDATE_LIFETIME_MS = 5 * 60 * 1000;

    // Needs gp_server, the `user` type and the setting types. Connects the server
    // connection's signals, and attaches peer messaging when it exists already.
    DNetManager();
    // Closes no link on purpose; the sockets still held go with the object.
    ~DNetManager() override;

    // Hands links to the node and lets it ask for links. Peer messaging is reached
    // by the names of its signals and slots, so that the server library need not
    // link it. Attaching again connects nothing twice.
    void AttachPeerMessaging(QObject* ip_messenger);
    template <typename Messenger>
    void AttachPeerMessaging(Messenger& io_messenger)
    {
        AttachPeerMessaging(static_cast<QObject*>(&io_messenger));
    }

    // One message from a candidate or the parent, or, with a null socket, from the
    // server; the read position is at the code byte.
    void HandleMessage(QTcpSocket* ip_socket, MemStream& i_message);
    // One message from a child link.
    void HandleChildMessage(QTcpSocket* ip_socket, MemStream& i_message);
    // Writes one frame holding the message's written bytes to every child.
    void SendMessageToChildren(MemStream& i_message);

    // Whether a child link from the user would be kept: one that comes back
    // always, a new one while there are fewer children than the ceiling.
    bool TakesChildFrom(const std::string& i_user) const;

    void DetermineCanParent();
    void OnReceivedOwnUploadSpeed(Item* ip_item);
    void DetermineChildDepth();

    // --- Diagnostics and tests -----------------------------------------------------
    // Sees every complete frame body read from a link, before it is handled.
    using MessageTap = std::function<void(QTcpSocket* ip_socket, const char* ip_body, long i_length)>;
    void SetMessageTap(MessageTap i_tap) { m_messageTap = std::move(i_tap); }
    // The capacity of the one receive buffer, which grows to the longest frame read.
    long GetReadBufferSize() const { return m_readBuffer.GetBufferSize(); }
    // The live socket of a link by the name its item carries, or null.
    QTcpSocket* FindLink(const std::string& i_key) const;
    // The ceiling on children, lowered by tests; a new ceiling starts a new burst of
    // refusals in the log.
    void SetMaximumChildren(std::size_t i_children)
    {
        m_maximumChildren = i_children;
        m_childRefusals = LogBurst();
    }
    // The ceiling on attempts and candidates, and their lifetime, lowered by tests.
    void SetMaximumParentCandidates(std::size_t i_candidates) { m_maximumParentCandidates = i_candidates; }
    void SetMaximumKeptPossibleParents(std::size_t i_users) { m_maximumKeptPossibleParents = i_users; }
    void SetParentCandidateLifetime(qint64 i_milliseconds) { m_parentCandidateLifetimeMs = i_milliseconds; }
    // The clock of those lifetimes, in milliseconds; tests drive their own.
    using Clock = std::function<qint64()>;
    void SetClock(Clock i_clock) { m_clock = std::move(i_clock); }
    // Attempts under way and candidate links: what the ceiling above counts.
    std::size_t GetParentCandidateCount() const;

signals:
    // A file search to answer: the searching user, the search's token, the query.
    void DNetSearchRequest(std::string i_user, quint32 i_req, std::string i_searchText);
    // A distributed-network link to this user is wanted (peer messaging starts it).
    void DNetConnectionWanted(std::string i_user);

public slots:
    void OnDNetParentMinSpeed(int i_speed);
    void OnDNetParentSpeedConnectionRatio(int i_ratio);
    void OnDNetPossibleParents(std::list<std::pair<std::string, TCPAddress>>& i_parentList);
    void OnDNetMessage(MemStream& i_message);
    void OnDNetDeliveryReport(int i_req);
    void OnDNetReset();
    void OnConnected();
    void OnDNetConnectionAccepted(std::string i_user, QTcpSocket* ip_socket);
    // Peer messaging gave up the link to this user that the node asked for: its room
    // goes to the next user waiting. Queued, so that users failing at once are tried
    // one event-loop turn apart.
    void OnDNetConnectionFailed(std::string i_user);
    void OnDNetConnectionRequested(std::string i_user, QTcpSocket* ip_socket);
    void OnSocketReadyToRead();
    void OnSocketError(QAbstractSocket::SocketError i_error);
    void OnSocketClosed();
    void OnChildSocketReadyToRead();
    void OnChildSocketError(QAbstractSocket::SocketError i_error);
    void OnChildSocketClosed();
    // Gives up the attempts and closes the candidate links that have outlived their
    // time; on the half-minute timer.
    void EveryHalfMinute();

private:
    // The frame reader of both kinds of link.
    void ReadFrames(QTcpSocket* ip_socket, bool i_child);
    // Runs the reader once from the event loop, for bytes that came with a link and
    // so raise no signal of their own.
    void ReadWaitingBytes(QTcpSocket* ip_socket, bool i_child);
    // What has come of a link's next frame waits in its socket until the frame is
    // whole: i_bytes, paid for past the floor from the budget every link shares.
    // When this link holds the most and the budget has no room, it is closed.
    void HoldPartialFrame(QTcpSocket* ip_socket, qint64 i_bytes);
    // Closes a link whose partial frame, i_held bytes, holds the most when the budget
    // has no room left; its closed-handler does the rest.
    void DropForFrameBudget(QTcpSocket* ip_socket, std::size_t i_held);
    // The link's partial frame holds nothing any more: the link ends.
    void ForgetPartialFrame(QTcpSocket* ip_socket) { m_partialFrames.erase(ip_socket); }
    void AdoptCandidate(ItemPtr i_candidate, QTcpSocket* ip_socket);
    // Asks for a link to a possible parent, marks it tried and counts the attempt.
    void AttemptParent(const std::string& i_user, const TCPAddress& i_address);
    // Tries the users waiting, in their order, while there is room.
    void TryKeptPossibleParents();
    void ConnectLinkSignals(QTcpSocket* ip_socket, bool i_child);
    // Disconnects the link's readyRead, error and disconnected signals from every
    // receiver: the start of every way a link ends.
    void CutLinkSignals(QTcpSocket* ip_socket);
    // Cuts the socket's signals, closes it and schedules its deletion; no handler
    // of the node hears of it.
    void DropLink(QTcpSocket* ip_socket);
    // Closes a link whose message could not be read; its handlers do the rest.
    void CloseLink(QTcpSocket* ip_socket);
    void RemoveChild(QTcpSocket* ip_socket);
    // One frame with these body bytes to every child but the one of i_skipUser (the
    // user of the link the message came over; null for none): what comes from a
    // user never goes back to that user.
    void SendToChildren(const char* ip_body, long i_length, ItemPtr i_skipUser);
    void SendLevelToChildren(int i_level, ItemPtr i_skipUser);
    void SendGroupLeaderToChildren(const std::string& i_leader, ItemPtr i_skipUser);
    // Writes the frames gathered for the children, to each child in one write.
    void FlushChildren();
    void OnChildItemRemoved(Item* ip_item);

    // The child links as they are in the graph (one `dnet_child` item each), kept
    // here so that passing a frame on asks the graph nothing: added with the item,
    // gone with it.
    struct ChildLink
    {
        QPointer<QTcpSocket> mp_socket;
        Item* mp_child;
        Item* mp_user;
    };
    std::vector<ChildLink> m_childLinks;
    // While frames are read (a pass of the reader), what goes to the children is
    // gathered and written once at the end of the pass, in the order it came; the
    // user whose child link is left out of it.
    int m_readDepth;
    QByteArray m_forChildren;
    Item* mp_forChildrenSkipUser;
    // The parent's link and user once a candidate is adopted, so that a frame from
    // it is known as the parent's without asking the graph.
    QPointer<QTcpSocket> mp_parentLink;
    Item* mp_parentUser;

    MemStream m_readBuffer;
    // The links whose partial frame holds bytes.
    std::map<QTcpSocket*, FrameHold> m_partialFrames;
    int m_parentMinSpeed;
    int m_parentSpeedConnectionRatio;
    bool m_couldParent;
    MessageTap m_messageTap;
    std::size_t m_maximumChildren = MAXIMUM_CHILDREN;
    // Children refused in a burst log once.
    LogBurst m_childRefusals;

    qint64 Now() const;
    std::size_t m_maximumParentCandidates = MAXIMUM_PARENT_CANDIDATES;
    qint64 m_parentCandidateLifetimeMs = PARENT_CANDIDATE_LIFETIME_MS;
    Clock m_clock;
    // The users asked for a link that has not come up yet, with when it was asked.
    std::map<std::string, qint64> m_parentAttempts;
    // When each candidate link came up, by the name its item carries.
    std::map<std::string, qint64> m_candidatesSince;
    // The users of the last list still waiting for room, with their addresses.
    std::size_t m_maximumKeptPossibleParents = MAXIMUM_KEPT_POSSIBLE_PARENTS;
    std::deque<std::pair<std::string, TCPAddress>> m_keptPossibleParents;
};

extern DNetManager* dnetManager;
// Peer messaging as a node built after it finds it: PeerMessenger's constructor
// sets it and its destructor clears it.
extern QObject* gp_dnetPeerMessaging;
