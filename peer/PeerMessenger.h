#pragma once

// Every direct TCP connection between this client and other clients goes through the
// one PeerMessenger (reached through `peerMessenger`): it listens on the peer port
// once the data file has been loaded, keeps every socket it knows of in the item
// graph, reads the length-prefixed frames that arrive, hands each body to
// HandleMessage, which answers or decodes each message and reports it through a
// signal, opens direct and server-relayed connections to users, queues messages
// for users it has no link to yet, closes what has waited too long, and hands file
// ("F") and distributed-network ("D") links to their owners through signals.
//
// Everything runs on the GUI thread. Signals are meant for direct connections: a
// receiver that takes a socket over does so inside the emission, after every signal
// connection of that socket has been cut, and owns it from then on.

#include "data/Data.h"
#include "data/DataSaver.h"
#include "data/FileInfo.h"
#include "data/LogBurst.h"
#include "data/MemStream.h"
#include "peer/Compression.h"
#include "peer/ExpectedShareLists.h"
#include "server/FrameBudget.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QMetaMethod>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace PeerCodec
{
    struct SearchReplyFiles;
}
class HeldSearchResults;

class PeerMessenger : public QObject, public DataHandler, public DataLoadedEventHandler
{
    Q_OBJECT

public:
    // The largest frame body a peer may announce on a set-up link. The length comes
    // from the other side; anything longer drops the link before a byte is buffered.
    static constexpr qint32 MAXIMUM_FRAME_LENGTH = 64 * 1024 * 1024;
    // The first message of an accepted connection is a name, a kind and a number:
    // a stranger gets no more than this before it has said who it is.
    static constexpr qint32 MAXIMUM_FIRST_MESSAGE_LENGTH = 64 * 1024;
    // A client that answers searches as ours does sends at most 200 files a reply.
    // Files of a reply past this many, and files of a user past this many held for
    // one search, are read but create nothing.
    static constexpr std::size_t MAXIMUM_SEARCH_RESULTS_HELD = 1000;
    // A link's user is whoever its first message claims, so the bound above does not
    // bound a search: past this many results held for one search, over all users,
    // replies create nothing (first come, first kept).
    static constexpr std::size_t MAXIMUM_SEARCH_RESULTS_PER_SEARCH = 25000;

    // The read state of one socket.
    struct SocketBufferInfo
    {
        bool m_messageLengthRead = false;
        qint32 m_messageLength = 0;
        // The next 4 bytes are a file link's raw transfer-request number.
        bool m_readFileConnectionReq = false;
        // Handed to another owner while its message was handled.
        bool m_abandonSocket = false;
        // The remote user of a file link.
        std::string m_user;
        MemStream m_readBuffer;

        // What is kept of the current frame's body, settled once its first four
        // bytes (a coded message's code) are in: the bytes past what is kept are
        // read and thrown away as they come.
        enum class BodyUse
        {
            Undecided,
            Kept,
            Dropped,
            // Kept whole without being judged: the socket was no messaging link
            // when the frame began. A coded message is judged when it is handled.
            Unjudged
        };
        BodyUse m_bodyUse = BodyUse::Undecided;
        // Body bytes of the current frame read so far, kept or not; how many of
        // them are kept; whether any were thrown away past those kept.
        qint32 m_bodyRead = 0;
        qint32 m_bodyKept = 0;
        bool m_bodyCut = false;
        // The memory the current frame holds, paid past the floor from the budget
        // that every link shares.
        FrameHold m_hold;
        // The current frame is inflated when handled (a share list we asked for or
        // a search reply).
        bool m_inflates = false;
        // After such a frame the rest waits in the socket, which takes in nothing
        // more meanwhile, for a later turn of the event loop; a read of it is
        // queued for that turn.
        bool m_readingPutOff = false;
        bool m_readQueued = false;
    };

    // Needs timerManager, dataSaver, gp_server and the `user` type; declares the
    // item types of peer messaging (once per process).
    PeerMessenger();
    // Sockets still owned by the messenger go with it; from the first step on,
    // disposal does nothing, so their last signals leave the graph untouched.
    ~PeerMessenger() override;

    // Applies a pending change of the listening port and starts listening.
    void DataLoaded() override;

    // --- Connecting to users -------------------------------------------------------
    // Starts a direct and a server-relayed attempt side by side; ip_connectionType
    // is "P" (messaging), "F" (file) or "D" (distributed network).
    void ConnectToUser(std::string i_user, const char* ip_connectionType);
    void RequestFileConnectionToUser(std::string i_user);
    // Removes a request that has neither attempt left.
    void InspectPeerConnectionRequest(ItemPtr i_request);
    // Removes a request that has succeeded.
    void DisposeOfPeerConnectionRequest(ItemPtr i_request);

    // --- Sockets -------------------------------------------------------------------
    // Closes a socket, schedules its deletion and removes every trace of it.
    void DisposeOfSocket(QTcpSocket* ip_socket);
    // Writes one frame (uint32 length, then the written bytes of i_message).
    bool SendMessage(QTcpSocket* ip_socket, MemStream& i_message);

    // --- Sending to users ----------------------------------------------------------
    // Sends over the user's messaging link with the latest open time. Without one
    // the message is queued (a private copy: later changes to i_message do not
    // reach it) and a messaging link is asked for. A write that fails loses the
    // message.
    void SendMessage(std::string i_user, MemStream& i_message);
    // Sends the user's queued messages, oldest first, on the user's first messaging
    // link in set order; a write that fails stops the batch and keeps the rest.
    void SendUnsentMessages(std::string i_user);
    // Code 4: asks for the user's share list; the one list that answers it is
    // expected from now on for ExpectedShareLists::DEFAULT_LIFETIME.
    void GetUserSharedFiles(std::string i_user);
    // Code 43: asks the user to queue the file for us.
    void QueueDownload(std::string i_user, std::string i_file);
    // Code 40: offers the user an upload; returns its request number, taken from
    // the setting transfer_req_counter, which moves on by one.
    unsigned int RequestUpload(std::string i_user, std::string i_fileName, long long i_fileSize);
    // Code 41, accepting; the size goes out only when i_sendFileSize.
    void AcceptTransferRequest(std::string i_user, unsigned int i_req, bool i_sendFileSize, long long i_fileSize);
    // Code 41, refusing with a reason.
    void DenyTransferRequest(std::string i_user, unsigned int i_req, std::string i_reason);
    // Code 50: the upload the user asked for will not happen.
    void DenyUpload(std::string i_user, std::string i_file, std::string i_reason);
    // The body of one complete frame: true keeps the link, false drops it. Never
    // disposes of the socket itself.
    bool HandleMessage(QTcpSocket* ip_socket, MemStream& i_message);
    static QString MessageCodeToString(int i_code);

    // The name of a socket in the item graph: the decimal text of its address.
    static std::string SocketKey(const QTcpSocket* ip_socket);
    // The live socket the messenger owns under that name, or null. Item values are
    // never turned back into pointers: a name outlives its socket.
    QTcpSocket* FindSocket(const std::string& i_key) const;
    QTcpSocket* FindSocket(ItemPtr i_socketItem) const;

    // The port really listened on (0 when not listening).
    quint16 GetListeningPort() const { return m_server.isListening() ? m_server.serverPort() : 0; }
    // Where "now" comes from for every time the messenger stores or compares
    // (open times, queueing times, attempt times, last activity, the expiry): the
    // system's local time unless a test gives a clock of its own.
    QDateTime CurrentTime() const { return m_clock ? m_clock() : QDateTime::currentDateTime(); }

    // --- What one frame or body from a peer may cost ------------------------------
    // The most plain bytes a search reply is inflated to: 1,000 records of names of
    // up to a thousand bytes fit, and an honest client sends no more than 200. What
    // lies past it is never inflated; the files whole within it are read.
    static constexpr std::size_t MAXIMUM_SEARCH_REPLY_SIZE = 1024 * 1024;
    // The most bytes a socket of the messenger takes in from the system ahead of
    // the read loop: the rest waits in the system, and the peer with it.
    static constexpr qint64 MAXIMUM_READ_AHEAD = 64 * 1024;
    // A read buffer that a frame grew past this is given back once the frame has
    // been handled, so a link holds no more than this between frames: no more than
    // it may hold outside the budget for partly received frames.
    static constexpr long MAXIMUM_IDLE_READ_BUFFER = long(FRAME_BUDGET_FLOOR);
    // The most files taken from one received share list, far above any real share;
    // the records past them are read past and create nothing.
    static constexpr std::size_t MAXIMUM_SHARE_LIST_FILES = 1048576;

    // --- How many sockets peers may make us hold -----------------------------------
    // Every descriptor a stranger can make us open is one a download, an upload or
    // the data file's save may then lack. Open peer sockets of every kind (links of
    // each kind, sockets that have not introduced themselves, our own connections)
    // and the files and threads of running transfers have one ceiling together:
    // the open-file limit as found, below FD_SETSIZE while UPnP may run (its library
    // waits with select()), less DESCRIPTOR_RESERVE.
    int GetSocketCeiling() const;
    // Descriptors kept from peers for what else the process holds open: its own
    // start-up set (display, thread wake-ups, the MP3 scanner), the server link,
    // the listening socket, UPnP, the data file while it is saved, log files and
    // what the share scan opens. Never more than half the limit.
    static constexpr int DESCRIPTOR_RESERVE = 128;
    // A socket that has received nothing for this long is idle. At the ceiling a
    // newly accepted socket is kept and the idle socket that has waited longest is
    // closed for it (one still in its first exchange before any link); only when
    // none is idle does the newcomer go. Our own outgoing sockets count but are
    // never refused.
    static constexpr qint64 ROOM_IDLE_TIME_MS = 5000;
    // After accepting failed (no descriptor left, for one), listening pauses this
    // long and then tries again; when it failed for want of a descriptor, the idle
    // socket that has waited longest is closed first.
    static constexpr int ACCEPT_RETRY_PAUSE_MS = 1000;
    // A relayed request makes us open a socket at a stranger's word: at the ceiling
    // it is opened only when an idle socket makes way for it, else the request is
    // answered as failed, as when we cannot be reached. Nor are more than this many
    // answering sockets of one user connecting or introducing themselves at once.
    // A file link that one of our downloads awaits is opened even at the ceiling,
    // within that bound: the one user we download from could otherwise open
    // sockets without end.
    static constexpr int MAXIMUM_RELAYED_SOCKETS_PER_USER = 8;
    // A socket closed with bytes still unsent keeps its descriptor until they are
    // out: a peer that never reads would keep it for ever. Past this grace time it
    // is aborted; meanwhile it counts, and is the first to make way at the ceiling.
    static constexpr qint64 CLOSING_GRACE_MS = 30000;

    // Whether a file link from the user is one that our own transfers await (a
    // download accepted and waiting for the uploader's link). The transfer engine
    // tells; without it no link is awaited.
    using FileLinkAwaited = std::function<bool(const std::string& i_user)>;
    void SetFileLinkAwaited(FileLinkAwaited i_awaited) { m_fileLinkAwaited = std::move(i_awaited); }

    // --- What answers to peers may hold ---------------------------------------------
    // An answer is what we send because a peer asked: a share list (5), a search
    // reply (9), a folder's files (37), a refused upload request (50) and a refused
    // upload offer (41 that refuses). Strangers ask for them at will and need not
    // read them, so what they may make us hold is bounded; the user's own messages
    // (4, 36, 40, 43, 46, 51, and the 41 that accepts an offer for one of our
    // downloads) never are.
    // The most bytes unsent on one link, answers or not, that an answer may join: past
    // it the answer is dropped, except that a link with nothing unsent always takes
    // one, however large.
    static constexpr qint64 MAXIMUM_LINK_ANSWER_BACKLOG = 4 * 1024 * 1024;
    // The most answer bytes unsent on every link together and queued for users
    // without a link: past it the link holding the most unsent answers is closed.
    static constexpr qint64 MAXIMUM_UNSENT_ANSWERS = 64 * 1024 * 1024;
    // Connecting to a user only to answer (searches name their searcher freely, so
    // each name can be a new third party): at most this many such attempts at once,
    // and none while peer sockets are at their ceiling.
    static constexpr std::size_t MAXIMUM_ANSWER_ATTEMPTS = 32;
    // The most answers queued for one user without a link; a newer one pushes out
    // the oldest.
    static constexpr std::size_t MAXIMUM_QUEUED_ANSWERS_PER_USER = 4;
    // Whether a message built for a peer is an answer (see above).
    static bool IsAnswer(const char* ip_message, long i_length);

signals:
    void SearchResults(ItemPtr i_searchResults);
    void FileConnectionRequested(std::string i_user, QTcpSocket* ip_socket, uint i_requestID);
    void UserShare(std::string i_userName, FileInfoMap& i_share, AttributeTranslationTable& i_translationTable);
    void FileTransferRequested(std::string i_user, int i_direction, uint i_req, std::string i_file, qint64 i_fileSize);
    void QueueUploadRequested(std::string i_user, std::string i_file);
    void FileConnectionAccepted(std::string i_user, QTcpSocket* ip_socket);
    void FileTransferResponse(std::string i_user, uint i_req, bool i_accepted, bool i_receivedFileSize, qint64 i_fileSize,
                              std::string i_denialReason);
    void DNetConnectionRequested(std::string i_user, QTcpSocket* ip_socket);
    void DNetConnectionAccepted(std::string i_user, QTcpSocket* ip_socket);
    // A distributed-network link asked for with RequestDNetConnection will not come:
    // both ways to the user are gone. Never emitted for a link that came up.
    void DNetConnectionFailed(std::string i_user);
    void UploadFailed(std::string i_user, std::string i_file);
    void UploadDenied(std::string i_user, std::string i_file, std::string i_reason);
    void SharedFilesInFolderRequested(std::string i_user, quint32 i_req, std::string i_folder);
    void DownloadPlaceInLine(std::string i_user, std::string i_file, int i_place);

public slots:
    // A "D" link to the user, for the distributed-network node.
    void RequestDNetConnection(std::string i_user);
    void OnNewConnection();
    void OnConnectedToServer();
    void OnSocketReadyToRead();
    void OnSocketClosed();
    void OnSocketError(QAbstractSocket::SocketError i_error);
    void OnIndirectResponseSocketConnected();
    void OnConnectToPeerSocketConnected();
    void OnConnectToPeerSocketError(QAbstractSocket::SocketError i_error);
    void OnIndirectPeerConnectionFailure(uint i_req);
    // The half-minute expiry of queued messages, attempts and idle links.
    void EveryHalfMinute();

private:
    // --- Reached by tests and benchmarks only, through PeerMessengerProbe ----------
    friend class PeerMessengerProbe;
    // Listening happens on this address; the any-address unless set before DataLoaded.
    void SetListeningAddress(const QHostAddress& i_address) { m_listeningAddress = i_address; }
    // The port DataLoaded asked for.
    quint16 GetRequestedPort() const { return m_requestedPort; }
    // Sees every complete frame body before HandleMessage does.
    using MessageTap = std::function<void(QTcpSocket* ip_socket, const char* ip_body, long i_length)>;
    void SetMessageTap(MessageTap i_tap) { m_messageTap = std::move(i_tap); }
    // The body buffer of a socket's read state (-1 without one), and the largest
    // body buffer any socket has had since the start or the last reset, which
    // starts the count over from nothing.
    long GetReadBufferSize(QTcpSocket* ip_socket) const;
    long GetLargestReadBuffer() const { return m_largestReadBuffer; }
    void ResetLargestReadBuffer() { m_largestReadBuffer = 0; }
    bool HasReadState(QTcpSocket* ip_socket) const { return m_socketBufferInfoMap.count(ip_socket) != 0; }
    using Clock = std::function<QDateTime()>;
    void SetClock(Clock i_clock) { m_clock = std::move(i_clock); }
    // The queued copies still held, and the last activity of a messaging link
    // (invalid without a link).
    std::size_t GetQueuedMessageCount() const { return m_unsentMessages.size(); }
    QDateTime GetLastActivity(QTcpSocket* ip_socket) const;
    // The most plain bytes one compressed body may inflate to.
    void SetMaximumInflatedSize(std::size_t i_size) { m_maximumInflatedSize = i_size; }
    // The most results held for one search over all users.
    void SetMaximumResultsPerSearch(std::size_t i_count) { m_maximumResultsPerSearch = i_count; }
    // What inflates each stretch of a compressed body (BodyInflater::InflateTo unless
    // replaced).
    using Inflater = std::function<InflateResult(BodyInflater& io_inflater, std::size_t i_size)>;
    void SetInflater(Inflater i_inflater) { m_inflater = std::move(i_inflater); }
    // How long an asked-for share list is waited for, and how many the user still
    // owes us now.
    void SetShareListLifetime(qint64 i_milliseconds) { m_expectedShareLists.SetLifetime(i_milliseconds); }
    std::size_t GetExpectedShareListCount(const std::string& i_user) const
    {
        return m_expectedShareLists.Count(i_user, CurrentTime());
    }
    // The bounds above, lowered by tests; the plain bytes the last compressed body
    // was inflated to, whatever became of it; the body bytes of the frame being read
    // on a socket (-1 without read state).
    void SetMaximumSearchReplySize(std::size_t i_size) { m_maximumSearchReplySize = i_size; }
    void SetMaximumShareListFiles(std::size_t i_files) { m_maximumShareListFiles = i_files; }
    std::size_t GetLastInflatedBody() const { return m_lastInflatedBody; }
    long GetFrameBytesRead(QTcpSocket* ip_socket) const;
    // The socket ceiling (-1: from the open-file limit), what counts as idle and
    // the pause after a failed accept, lowered by tests; when a socket last received
    // anything (invalid for a socket the messenger does not read).
    void SetSocketCeiling(int i_ceiling) { m_socketCeiling = i_ceiling; }
    void SetRoomIdleTime(qint64 i_milliseconds) { m_roomIdleTime = i_milliseconds; }
    void SetAcceptRetryPause(int i_milliseconds) { m_acceptRetryPause = i_milliseconds; }
    QDateTime GetLastReceipt(QTcpSocket* ip_socket) const;
    // The bounds on answers, lowered by tests; the connections under way for answers,
    // the answer bytes queued for users without a link and those unsent on links.
    void SetAnswerBounds(qint64 i_linkBacklog, qint64 i_unsentAnswers, std::size_t i_attempts, std::size_t i_perUser)
    {
        m_linkAnswerBacklog = i_linkBacklog;
        m_unsentAnswersBudget = i_unsentAnswers;
        m_maximumAnswerAttempts = i_attempts;
        m_maximumQueuedAnswersPerUser = i_perUser;
    }
    std::size_t GetAnswerAttemptCount() const { return m_answerAttempts.size(); }
    qint64 GetQueuedAnswerBytes() const { return m_queuedAnswerBytes; }
    qint64 GetUnsentAnswerBytesOnLinks();
    // The most sockets opened for one user's relayed requests at once, and the
    // grace time of a closing socket, lowered by tests; those sockets of a user not
    // yet introduced, and the sockets left closing.
    void SetMaximumRelayedSocketsPerUser(int i_count) { m_maximumRelayedSocketsPerUser = i_count; }
    void SetClosingGrace(qint64 i_milliseconds) { m_closingGrace = i_milliseconds; }
    int GetRelayedSocketCount(const std::string& i_user) const;
    std::size_t GetClosingCount() const { return m_closingSince.size(); }

    // Inflates a compressed body (codes 5 and 9) on to i_size plain bytes.
    // OutOfMemory also stands for an allocation failure thrown on the way.
    InflateResult InflateStretch(BodyInflater& io_inflater, std::size_t i_size);

    // Graph handlers.
    void OnPeerSocketItemAdded(Item* ip_item);
    void OnPeerSocketItemRemoved(Item* ip_item);
    void OnUnsentMessageItemRemoved(Item* ip_item);
    void OnPeerConnectionRequest(Item* ip_request);
    void OnUserAddress(Item* ip_user);

    void DisposeOfSocketInner(QTcpSocket* ip_socket);
    // Whether a receiver takes the sockets this hand-over signal carries; without one
    // (no node, no transfer engine) the socket would stay open and unowned for
    // ever, so the caller ends it. Logs why when there is none.
    bool HasTaker(const QMetaMethod& i_signal, const char* ip_kind, const std::string& i_user);
    // Reads what the socket holds now; after a frame that was inflated the rest is
    // put off to a later turn.
    void ReadSocket(QTcpSocket* ip_socket);
    // True when bytes were left in the socket after a frame that was inflated.
    bool ReadAvailableFrames(QTcpSocket* ip_socket);
    void PutOffReading(QTcpSocket* ip_socket, SocketBufferInfo& io_info);
    // The 4 raw request bytes of a file link; false while they have not all come.
    void ReadFileConnectionRequest(QTcpSocket* ip_socket, int& io_available);
    bool HandleFirstMessage(QTcpSocket* ip_socket, MemStream& i_message);
    bool HandleCodedMessage(QTcpSocket* ip_socket, ItemPtr i_peerSocket, MemStream& i_message);
    // Codes 5 and 9; i_user is the link's user. A share list nobody asked for
    // (i_asked false) is dropped unread. A reply whose frame was cut (i_cut) lost
    // the bytes past what a reply at the ceiling can need.
    bool HandleSharedFileList(const std::string& i_user, MemStream& i_message, bool i_asked);
    // Whether a compressed message from i_user has a plain body to read after
    // inflating gave i_result; when not, o_keep says whether the link stays.
    bool HasPlainBody(const std::string& i_user, InflateResult i_result, bool& o_keep) const;
    bool HandleSearchReply(const std::string& i_user, MemStream& i_message, bool i_cut);
    // What is kept of the body of an i_length-byte frame of code i_code from
    // i_user (o_kept bytes of it); settles whether a share list was asked for.
    using BodyUse = SocketBufferInfo::BodyUse;
    BodyUse DecideBody(const std::string& i_user, unsigned int i_code, qint32 i_length, qint32& o_kept);
    // Reads what has come of the current frame's body, keeping what its use keeps;
    // false when reading stops here (the socket is gone or gave nothing).
    bool ReadFrameBody(QTcpSocket* ip_socket, SocketBufferInfo& io_info, const std::string& i_key, int& io_count);
    // How many more results a search takes from the replies of one user, and from
    // all replies together; a null user holds nothing yet.
    struct SearchRoom
    {
        std::size_t m_user = 0;
        std::size_t m_search = 0;
        std::size_t Least() const { return m_user < m_search ? m_user : m_search; }
    };
    SearchRoom RoomFor(ItemPtr i_request, ItemPtr i_user) const;
    // Grows the body buffer to take i_needed bytes, paying for it from the budget of
    // partly received frames; false when the socket had to go instead.
    bool MakeRoomForFrame(QTcpSocket* ip_socket, SocketBufferInfo& io_info, long i_needed);
    // Closes a socket whose partial frame, i_held bytes, holds the most when the
    // budget has no room left.
    void DropForFrameBudget(QTcpSocket* ip_socket, std::size_t i_held);
    // The files of a reply to i_request, read whole, become its results.
    bool StoreSearchResults(const std::string& i_user, ItemPtr i_request, const PeerCodec::SearchReplyFiles& i_reply);
    // Writes one frame of i_length body bytes.
    bool WriteFrame(QTcpSocket* ip_socket, const char* ip_body, long i_length);
    // Closes a socket of a messaging link or of an answer to a relayed request
    // after its time is up; the disposal follows through its signals, or at once
    // when closing raised none.
    void CloseExpiredSocket(ItemPtr i_socketItem, const char* ip_type);
    void StartDirectAttempt(ItemPtr i_request, ItemPtr i_user, ItemPtr i_type);
    // A `peer_socket` item for the socket, tied to the user and the time of now.
    void MakeMessagingLink(QTcpSocket* ip_socket, ItemPtr i_user);
    // The link's last activity becomes now (nothing for a null item).
    void RefreshActivity(ItemPtr i_link);
    // The port the `listening_port` setting names, or the default with a log line.
    quint16 ReadListeningPort();

    // --- What answers to peers may hold ---------------------------------------------
    // Why a connection attempt is made: for the user's own messages (never refused)
    // or only to deliver answers.
    enum class AttemptPurpose
    {
        Own,
        Answers
    };
    void ConnectToUserFor(std::string i_user, const char* ip_connectionType, AttemptPurpose i_purpose);
    // Writes an answer on a link unless the link's unsent bytes or the budget of all
    // unsent answers forbid it; false when it was dropped (logged once a burst).
    bool WriteAnswer(QTcpSocket* ip_socket, const char* ip_body, long i_length, const std::string& i_user);
    // Keeps a copy of a message for a user without a link, in send order, until a
    // link comes or the message expires.
    void QueueUnsent(ItemPtr i_userItem, QByteArray i_bytes, bool i_answer);
    // Queues an answer for a user without a link and asks for a link for it, within
    // the bounds on answer attempts, on answers per user and on the budget.
    void QueueAnswer(const std::string& i_user, ItemPtr i_userItem, MemStream& i_message);
    // Closes links holding the most unsent answers until i_more more answer bytes fit
    // in the budget; false when they cannot (what is over is queued, not on a link).
    bool MakeRoomForAnswer(qint64 i_more);
    // A code 4 while our last share list to this link is unsent, a code 36 while our
    // answer about that folder is: nothing is built for them.
    bool ShareListUnsent(QTcpSocket* ip_socket);
    bool FolderAnswerUnsent(QTcpSocket* ip_socket, const std::string& i_folder);
    // Ends an attempt made only for answers, with the answers queued for its user.
    void DropAnswerAttempt(ItemPtr i_request, const char* ip_why);
    void DropQueuedAnswers(ItemPtr i_user);
    void OnConnectRequestItemRemoved(Item* ip_item);
    void LogAnswerDropped(const QString& i_text);
    // The answer bytes still unsent on one link; its record goes once they are out.
    struct AnswerBacklog
    {
        // Bytes written to the socket since the record began, counting those unsent
        // then; less bytesToWrite() it is what has gone out.
        qint64 m_written = 0;
        // Where each answer ends, and its size, in that count.
        std::deque<std::pair<qint64, qint64>> m_answers;
        // The sizes of those answers added up, so that what is unsent is found
        // without a walk over them: a link that never reads can hold many thousands.
        qint64 m_answerBytes = 0;
        // Where the last share list and the last answer about each folder end.
        qint64 m_shareListEnd = -1;
        std::map<std::string, qint64> m_folderEnds;
    };
    // What of the link's answers is unsent now; answers wholly out are forgotten.
    qint64 RefreshAnswerBacklog(QTcpSocket* ip_socket, AnswerBacklog& io_backlog);
    std::map<QTcpSocket*, AnswerBacklog> m_answerBacklogs;
    // Connection attempts made for answers only, by their `connect_to_peer_request`.
    std::set<Item*> m_answerAttempts;
    // The folder of the code 36 being answered, while it is.
    const std::string* mp_answeringFolder = nullptr;
    qint64 m_queuedAnswerBytes = 0;
    qint64 m_linkAnswerBacklog = MAXIMUM_LINK_ANSWER_BACKLOG;
    qint64 m_unsentAnswersBudget = MAXIMUM_UNSENT_ANSWERS;
    std::size_t m_maximumAnswerAttempts = MAXIMUM_ANSWER_ATTEMPTS;
    std::size_t m_maximumQueuedAnswersPerUser = MAXIMUM_QUEUED_ANSWERS_PER_USER;
    LogBurst m_answerDropBurst;
    LogBurst m_answerAttemptBurst;
    LogBurst m_answerBudgetBurst;

    // --- The ceiling on open sockets -------------------------------------------------
    // At the ceiling, closes idle sockets until a newly accepted one fits; false when
    // none was idle and the newcomer itself has been closed.
    bool MakeRoomFor(QTcpSocket* ip_newcomer);
    // Closes idle sockets, other than i_except, until i_more more descriptors fit
    // under the ceiling; false when none was idle and they do not fit.
    bool FreeDescriptors(int i_more, const QTcpSocket* ip_except);
    // Why a relayed request of i_type from i_user is answered without a socket
    // (null when a socket is to be opened for it, and room can be made for it).
    const char* RefusalOf(const std::string& i_user, const std::string& i_type);
    // Answers a relayed request as failed and forgets it.
    void RefuseRelayedRequest(ItemPtr i_request, const std::string& i_user, const char* ip_reason);
    // A socket opened for a relayed request is no longer connecting or introducing
    // itself.
    void EndRelayedSocket(QTcpSocket* ip_socket);
    // A socket closed with bytes unsent: counted, and aborted after the grace time.
    void NoteClosing(QTcpSocket* ip_socket);
    void AbortOverdueClosings(const QDateTime& i_now);
    // The idle socket that has waited longest, other than i_except: one still in its
    // first exchange, else a messaging link; null when none is idle.
    QTcpSocket* LongestIdleSocket(const QTcpSocket* ip_except, const QDateTime& i_now);
    // Closes a socket at once and forgets it, without the disposal's lines: a burst
    // logs once.
    void DropForRoom(QTcpSocket* ip_socket);
    void NoteReceipt(QTcpSocket* ip_socket);
    // The listening server stopped accepting on an error; it starts again after a pause.
    void OnAcceptError(QAbstractSocket::SocketError i_error);

    // The live sockets of this messenger by name, and the way out of the registry.
    void RegisterSocket(QTcpSocket* ip_socket);
    void ForgetSocket(QTcpSocket* ip_socket);
    // Cuts a socket loose for a new owner: no signals, no parent, out of the registry.
    void ReleaseSocket(QTcpSocket* ip_socket);
    void DiscardSocket(QTcpSocket* ip_socket);

    QTcpServer m_server;
    std::map<QTcpSocket*, SocketBufferInfo> m_socketBufferInfoMap;
    // The two socket types every frame is looked up in, found once.
    Type* mp_uninitializedSocketType = nullptr;
    Type* mp_peerSocketType = nullptr;
    int m_sendOrder;

    std::map<std::string, QPointer<QTcpSocket>> m_sockets;
    // The last-activity time of each messaging link, by the value of its
    // `last_activity_time` item.
    std::map<std::string, std::unique_ptr<QDateTime>> m_lastActivity;
    QHostAddress m_listeningAddress;
    quint16 m_requestedPort;
    MessageTap m_messageTap;
    long m_largestReadBuffer;
    // The queued copy of each unsent message, by the value of its `unsent_message`
    // item; the bytes never change once queued.
    struct QueuedMessage
    {
        const QByteArray m_bytes;
        // An answer (see IsAnswer): its bytes are paid from the budget of answers.
        bool m_answer = false;
    };
    std::map<std::string, std::unique_ptr<QueuedMessage>> m_unsentMessages;
    Clock m_clock;
    // Sockets still in their first exchange (no first message yet, a file link
    // waiting for its request number, an answer of a kind nobody reads), by when
    // it began; the half-minute check closes those that take too long.
    std::map<QTcpSocket*, QDateTime> m_handshakeStarts;
    std::size_t m_maximumInflatedSize;
    Inflater m_inflater;
    // A share list is taken only as the answer to one of our requests.
    ExpectedShareLists m_expectedShareLists;
    std::size_t m_maximumSearchReplySize = MAXIMUM_SEARCH_REPLY_SIZE;
    std::size_t m_maximumShareListFiles = MAXIMUM_SHARE_LIST_FILES;
    std::size_t m_lastInflatedBody = 0;
    // What the results held say to the repeat rule and the bounds of search replies.
    std::unique_ptr<HeldSearchResults> mp_heldSearchResults;
    std::size_t m_maximumResultsPerSearch;

    // When each socket the messenger reads last received anything (or was made), by
    // socket; the pointer guards against a socket deleted behind the messenger.
    struct LastReceipt
    {
        QPointer<QTcpSocket> mp_socket;
        QDateTime m_time;
    };
    std::map<QTcpSocket*, LastReceipt> m_lastReceipt;
    int m_socketCeiling = -1;
    qint64 m_roomIdleTime = ROOM_IDLE_TIME_MS;
    int m_acceptRetryPause = ACCEPT_RETRY_PAUSE_MS;
    bool m_acceptRetryPending = false;
    LogBurst m_ceilingBurst;
    LogBurst m_acceptErrorBurst;
    // Set while sockets are closed for room: the disposal then writes no lines.
    bool m_quietDisposal = false;
    // Sockets opened to answer relayed requests, by socket, until they have come up
    // and introduced themselves (a link, a file link's number, a hand-over), and
    // how many of them each user has.
    std::map<QTcpSocket*, std::string> m_relayedSockets;
    std::map<std::string, int> m_relayedSocketsPerUser;
    int m_maximumRelayedSocketsPerUser = MAXIMUM_RELAYED_SOCKETS_PER_USER;
    LogBurst m_relayRefusalBurst;
    FileLinkAwaited m_fileLinkAwaited;
    // Sockets closed with bytes unsent, by when they were closed.
    std::map<QTcpSocket*, QDateTime> m_closingSince;
    qint64 m_closingGrace = CLOSING_GRACE_MS;
};

extern PeerMessenger* peerMessenger;
extern bool g_peerMessengerDeleted;
