// Listening for peers, the read loop of every socket the messenger reads, and the
// disposal of sockets that fail, close or are dropped.

#include "peer/PeerMessenger.h"
#include "peer/PeerMessengerInternal.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <QMetaMethod>
#include <QtEndian>

#include <algorithm>
#include <bit>

using namespace PeerMessengerInternal;

quint16 PeerMessenger::ReadListeningPort()
{
    bool l_valid = true;
    quint16 l_port = GetListeningPortSetting(&l_valid);
    if (!l_valid)
        Log(kLogArea, 1,
            QString("Listening port setting \"%1\" is not a port number, listening on %2 instead")
                .arg(Latin1(GetSetting("listening_port")))
                .arg(DEFAULT_LISTENING_PORT));
    return l_port;
}

void PeerMessenger::DataLoaded()
{
    Type* lp_global = d.GetType("global");
    if (lp_global->HasItem("listening_port").IsNull())
        SetSetting("listening_port", std::to_string(DEFAULT_LISTENING_PORT));

    ItemPtr l_newPort = lp_global->HasItem("new_listening_port");
    ItemPtr l_newValue = l_newPort.HasItem("global_value");
    if (!l_newValue.IsNull())
    {
        ItemPtr(lp_global->HasItem("listening_port")).Connect(l_newValue);
        l_newPort.Remove();
    }

    m_requestedPort = ReadListeningPort();
    // Listening starts once per run; a repeated call starts over on the new port.
    if (m_server.isListening())
        m_server.close();
    m_server.listen(m_listeningAddress, m_requestedPort);
    QObject::connect(&m_server, &QTcpServer::newConnection, this, &PeerMessenger::OnNewConnection, Qt::UniqueConnection);
    QObject::connect(&m_server, &QTcpServer::acceptError, this, &PeerMessenger::OnAcceptError, Qt::UniqueConnection);
}

void PeerMessenger::OnNewConnection()
{
    QTcpSocket* lp_socket = m_server.nextPendingConnection();
    if (lp_socket == nullptr)
        return;
    lp_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    RegisterSocket(lp_socket);
    QObject::connect(lp_socket, &QTcpSocket::readyRead, this, &PeerMessenger::OnSocketReadyToRead);
    QObject::connect(lp_socket, &QTcpSocket::errorOccurred, this, &PeerMessenger::OnSocketError);
    QObject::connect(lp_socket, &QTcpSocket::disconnected, this, &PeerMessenger::OnSocketClosed);
    d.GetType("uninitialized_socket")->NewItem(SocketKey(lp_socket));
    m_handshakeStarts[lp_socket] = CurrentTime();
    if (!MakeRoomFor(lp_socket))
        return;
    // The first bytes may have come with the connection.
    if (lp_socket->bytesAvailable() > 0)
        ReadSocket(lp_socket);
}

void PeerMessenger::OnSocketReadyToRead()
{
    QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender());
    if (lp_socket == nullptr)
        return;
    NoteReceipt(lp_socket);
    ReadSocket(lp_socket);
}

void PeerMessenger::ReadSocket(QTcpSocket* ip_socket)
{
    QPointer<QTcpSocket> l_guard(ip_socket);
    const bool l_putOff = ReadAvailableFrames(ip_socket);
    // Nothing more to do for a socket that went, or went to another owner.
    auto l_it = l_guard.isNull() ? m_socketBufferInfoMap.end() : m_socketBufferInfoMap.find(ip_socket);
    if (l_it == m_socketBufferInfoMap.end())
        return;
    SocketBufferInfo& l_info = l_it->second;
    if (l_putOff)
        PutOffReading(ip_socket, l_info);
    else if (l_info.m_readingPutOff)
    {
        // Caught up: the socket takes in what comes again.
        l_info.m_readingPutOff = false;
        ip_socket->setReadBufferSize(MAXIMUM_READ_AHEAD);
    }
}

void PeerMessenger::PutOffReading(QTcpSocket* ip_socket, SocketBufferInfo& io_info)
{
    // Meanwhile the socket takes in nothing more: the peer is made to wait, and what
    // waits in the socket stays within the read-ahead. Nor does a close behind the
    // frames come in before them.
    if (!io_info.m_readingPutOff)
    {
        io_info.m_readingPutOff = true;
        ip_socket->setReadBufferSize(1);
    }
    if (io_info.m_readQueued)
        return;
    // The bytes already in the socket raise no readyRead of their own.
    io_info.m_readQueued = true;
    QPointer<QTcpSocket> l_socket(ip_socket);
    QMetaObject::invokeMethod(
        this,
        [this, l_socket] {
            auto l_it = l_socket.isNull() ? m_socketBufferInfoMap.end() : m_socketBufferInfoMap.find(l_socket.data());
            if (l_it == m_socketBufferInfoMap.end())
                return;
            l_it->second.m_readQueued = false;
            ReadSocket(l_socket.data());
        },
        Qt::QueuedConnection);
}

bool PeerMessenger::ReadAvailableFrames(QTcpSocket* ip_socket)
{
    // Only the bytes there now: later ones raise the signal again.
    const qint64 l_available = ip_socket->bytesAvailable();
    int l_count = l_available > INT_MAX ? INT_MAX : int(l_available);
    if (l_count <= 0)
        return false;

    // Any bytes count as activity, not only whole messages: a large share list over
    // a slow link takes longer than a link may idle.
    const std::string l_key = SocketKey(ip_socket);
    RefreshActivity(SocketItem(mp_peerSocketType, l_key));

    QPointer<QTcpSocket> l_guard(ip_socket);
    for (;;)
    {
        // Looked up on every pass: handling a message may change the table.
        SocketBufferInfo& l_info = m_socketBufferInfoMap[ip_socket];
        if (l_info.m_readFileConnectionReq)
        {
            ReadFileConnectionRequest(ip_socket, l_count);
            return false;
        }
        if (!l_info.m_messageLengthRead)
        {
            if (l_count < 4)
                return false;
            unsigned char l_bytes[4];
            if (ip_socket->read(reinterpret_cast<char*>(l_bytes), 4) != 4)
                return false;
            l_count -= 4;
            const qint32 l_length = qFromLittleEndian<qint32>(l_bytes);
            // A stranger's first message is small; a link's frames have a ceiling too.
            const bool l_firstMessage = !SocketItem(mp_uninitializedSocketType, l_key).IsNull();
            const qint32 l_maximum = l_firstMessage ? MAXIMUM_FIRST_MESSAGE_LENGTH : MAXIMUM_FRAME_LENGTH;
            if (l_length < 0 || l_length > l_maximum)
            {
                Log(kLogArea, 1, QString("Frame of %1 bytes announced on a peer connection, at most %2 allowed, disposing of socket")
                                     .arg(l_length)
                                     .arg(l_maximum));
                QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
                DisposeOfSocket(ip_socket);
                return false;
            }
            l_info.m_messageLength = l_length;
            l_info.m_messageLengthRead = true;
            // An empty body is complete as soon as its length is there.
            if (l_count == 0 && l_length != 0)
                return false;
        }
        else if (!ReadFrameBody(ip_socket, l_info, l_key, l_count))
            return false;

        if (l_info.m_bodyRead != l_info.m_messageLength)
        {
            if (l_count == 0)
                return false;
            continue;
        }

        // A handle on the same bytes: the table entry may go while the message is
        // handled, the body stays.
        MemStream l_body = l_info.m_readBuffer;
        if (m_messageTap)
            m_messageTap(ip_socket, l_body.GetBuffer(), l_body.GetWriteIndex());
        const bool l_keep = HandleMessage(ip_socket, l_body);
        if (l_guard.isNull())
        {
            // Deleted by whoever handled the message: only its name is left.
            m_socketBufferInfoMap.erase(ip_socket);
            m_handshakeStarts.erase(ip_socket);
            return false;
        }
        if (!l_keep)
        {
            QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
            DisposeOfSocket(ip_socket);
            return false;
        }
        auto l_it = m_socketBufferInfoMap.find(ip_socket);
        if (l_it == m_socketBufferInfoMap.end())
            return false;
        if (l_it->second.m_abandonSocket)
        {
            m_socketBufferInfoMap.erase(l_it);
            return false;
        }
        SocketBufferInfo& l_done = l_it->second;
        l_done.m_messageLengthRead = false;
        l_done.m_bodyUse = BodyUse::Undecided;
        l_done.m_bodyRead = 0;
        l_done.m_bodyKept = 0;
        l_done.m_bodyCut = false;
        // A large frame leaves no large buffer behind on a link that may stay open
        // for hours; the usual small frames reuse theirs, within the floor.
        if (l_done.m_readBuffer.GetBufferSize() > MAXIMUM_IDLE_READ_BUFFER)
            l_done.m_readBuffer = MemStream();
        else
            l_done.m_readBuffer.ResetIndices();
        l_done.m_hold.Release();
        l_done.m_hold.SetSpared(false);
        const bool l_inflated = l_done.m_inflates;
        l_done.m_inflates = false;
        if (l_count == 0)
            return false;
        // Inflating takes the window's thread for a while: one such frame a turn,
        // so that a burst of them leaves room for every other link in between.
        if (l_inflated)
            return true;
    }
}

bool PeerMessenger::ReadFrameBody(QTcpSocket* ip_socket, SocketBufferInfo& io_info, const std::string& i_key, int& io_count)
{
    MemStream& l_buffer = io_info.m_readBuffer;
    if (io_info.m_bodyUse == BodyUse::Undecided)
    {
        // The first four bytes come first, whatever the frame: every buffer has
        // room for them, and on a link they are the code that says what to keep.
        const qint32 l_head = std::min<qint32>(io_info.m_messageLength, 4);
        if (io_info.m_bodyRead < l_head)
        {
            const qint64 l_read = ip_socket->read(l_buffer.GetBuffer() + l_buffer.GetWriteIndex(),
                                                  std::min<qint64>(l_head - io_info.m_bodyRead, io_count));
            if (l_read <= 0)
            {
                if (l_read < 0)
                {
                    QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
                    DisposeOfSocket(ip_socket);
                }
                return false;
            }
            l_buffer.AdvanceWriteIndex(long(l_read));
            io_info.m_bodyRead += qint32(l_read);
            io_count -= int(l_read);
            if (io_info.m_bodyRead < l_head)
                return true;
        }

        // A new connection's first message, and whatever is not a coded message on
        // a link, is kept whole as always.
        io_info.m_bodyUse = BodyUse::Unjudged;
        io_info.m_bodyKept = io_info.m_messageLength;
        ItemPtr l_link = SocketItem(mp_peerSocketType, i_key);
        if (l_head == 4 && !l_link.IsNull())
        {
            const quint32 l_code = qFromLittleEndian<quint32>(l_buffer.GetBuffer());
            io_info.m_bodyUse = DecideBody(l_link.HasItem("user").AsString(), l_code, io_info.m_messageLength, io_info.m_bodyKept);
            // A list we asked for is paid for, but never closed to make room.
            io_info.m_hold.SetSpared(l_code == PM_SHARED_FILE_LIST && io_info.m_bodyUse == BodyUse::Kept);
            io_info.m_inflates = (l_code == PM_SHARED_FILE_LIST || l_code == PM_FILE_SEARCH_RESULT) && io_info.m_bodyUse == BodyUse::Kept;
        }
    }

    qint64 l_read = 0;
    if (io_info.m_bodyRead < io_info.m_bodyKept)
    {
        const qint64 l_take = std::min<qint64>(io_info.m_bodyKept - io_info.m_bodyRead, io_count);
        if (!MakeRoomForFrame(ip_socket, io_info, l_buffer.GetWriteIndex() + long(l_take)))
            return false;
        l_read = ip_socket->read(l_buffer.GetBuffer() + l_buffer.GetWriteIndex(), l_take);
        if (l_read > 0)
            l_buffer.AdvanceWriteIndex(long(l_read));
    }
    else if (io_info.m_bodyRead < io_info.m_messageLength)
    {
        // Past what is kept: read and thrown away as it comes.
        l_read = ip_socket->skip(std::min<qint64>(io_info.m_messageLength - io_info.m_bodyRead, io_count));
        if (l_read > 0 && io_info.m_bodyUse != BodyUse::Dropped)
            io_info.m_bodyCut = true;
    }
    else
        return true;
    if (l_read < 0)
    {
        QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
        DisposeOfSocket(ip_socket);
        return false;
    }
    io_info.m_bodyRead += qint32(l_read);
    io_count -= int(l_read);
    return l_read > 0;
}

bool PeerMessenger::MakeRoomForFrame(QTcpSocket* ip_socket, SocketBufferInfo& io_info, long i_needed)
{
    MemStream& l_buffer = io_info.m_readBuffer;
    if (i_needed <= l_buffer.GetBufferSize())
        return true;
    // Memory follows the bytes that really came, in powers of two, never past what
    // is kept: a length the peer only announced costs nothing, and what a frame
    // holds depends on its bytes alone, not on how they were cut.
    const long l_size = std::min<long>(io_info.m_bodyKept, long(std::bit_ceil(std::size_t(i_needed))));
    if (!io_info.m_hold.HasDrop())
        io_info.m_hold.SetDrop([this, ip_socket](std::size_t i_held) { DropForFrameBudget(ip_socket, i_held); });
    if (!io_info.m_hold.Hold(std::size_t(l_size)))
    {
        DropForFrameBudget(ip_socket, std::size_t(l_size));
        return false;
    }
    if (!l_buffer.GrowBuffer(l_size))
    {
        Log(kLogArea, 1, QString("No memory for a frame of %1 bytes, disposing of socket").arg(io_info.m_messageLength));
        QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
        DisposeOfSocket(ip_socket);
        return false;
    }
    if (l_size > m_largestReadBuffer)
        m_largestReadBuffer = l_size;
    return true;
}

void PeerMessenger::DropForFrameBudget(QTcpSocket* ip_socket, std::size_t i_held)
{
    if (NoteFrameBudgetDrop())
    {
        ItemPtr l_link = SocketItem(mp_peerSocketType, SocketKey(ip_socket));
        const QString l_who = l_link.IsNull() ? QString("a connection that has not said who it is")
                                              : QString("user %1").arg(Latin1(l_link.HasItem("user").AsString()));
        Log(kLogArea, 1,
            QString("Partly received frames would hold more than the %1 bytes allowed over all connections, closing the one "
                    "that holds the most: %2 bytes from %3 (%4 closed for this so far; those that follow within %5 ms of "
                    "each other are not logged)")
                .arg(GetFrameBudget())
                .arg(i_held)
                .arg(l_who)
                .arg(GetFrameBudgetDrops())
                .arg(GetFrameBudgetQuietTime()));
    }
    QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
    DisposeOfSocket(ip_socket);
}

void PeerMessenger::ReadFileConnectionRequest(QTcpSocket* ip_socket, int& io_available)
{
    if (io_available <= 3)
        return;
    unsigned char l_bytes[4];
    if (ip_socket->read(reinterpret_cast<char*>(l_bytes), 4) != 4)
        return;
    io_available -= 4;
    m_handshakeStarts.erase(ip_socket);
    const uint l_request = qFromLittleEndian<quint32>(l_bytes);
    auto l_it = m_socketBufferInfoMap.find(ip_socket);
    const std::string l_user = l_it->second.m_user;
    m_socketBufferInfoMap.erase(l_it);
    if (!HasTaker(QMetaMethod::fromSignal(&PeerMessenger::FileConnectionRequested), "file", l_user))
    {
        DiscardSocket(ip_socket);
        return;
    }
    // What follows the number belongs to the receiver, which owns the socket now.
    ReleaseSocket(ip_socket);
    emit FileConnectionRequested(l_user, ip_socket, l_request);
}

void PeerMessenger::OnSocketClosed()
{
    if (QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender()))
        DisposeOfSocket(lp_socket);
}

void PeerMessenger::OnSocketError(QAbstractSocket::SocketError)
{
    if (QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender()))
        DisposeOfSocket(lp_socket);
}

void PeerMessenger::DisposeOfSocket(QTcpSocket* ip_socket)
{
    if (g_peerMessengerDeleted)
        return;
    DisposeOfSocketInner(ip_socket);

    // Whatever table still names the socket: all four looked up before any goes.
    const std::string l_key = SocketKey(ip_socket);
    ItemPtr l_found[4] = {d.GetType("peer_connection_request_socket")->HasItem(l_key),
                          d.GetType("uninitialized_socket")->HasItem(l_key), d.GetType("peer_socket")->HasItem(l_key),
                          d.GetType("connect_to_peer_request_socket")->HasItem(l_key)};
    for (ItemPtr l_item : l_found)
        if (!l_item.IsNull())
            l_item.Remove();
}

void PeerMessenger::DisposeOfSocketInner(QTcpSocket* ip_socket)
{
    QObject::disconnect(ip_socket, nullptr, this, nullptr);
    CloseNow(ip_socket);
    ip_socket->deleteLater();
    ForgetSocket(ip_socket);
    // Sockets closed for room go by the hundred in a burst, which logs once.
    auto l_log = [this](int i_level, const char* ip_text) {
        if (!m_quietDisposal)
            Log(kLogArea, i_level, ip_text);
    };
    l_log(1, "Disposing of socket");

    ItemPtr l_requestSocket = SocketItem("peer_connection_request_socket", ip_socket);
    if (!l_requestSocket.IsNull())
    {
        l_log(2, "Identified as peer connection request socket");
        ItemPtr l_request = l_requestSocket.HasItem("peer_connection_request");
        if (!l_request.IsNull())
        {
            l_log(2, "Request found, removing");
            ItemPtr l_id = l_request.HasItem("peer_connection_request_id");
            gp_server->SendCantConnectToPeer(l_id.IsNull() ? 0u : l_id.AsUInt(), l_request.HasItem("user").AsString());
            l_request.Remove();
            l_requestSocket.Remove();
        }
        else
            l_log(2, "Request not found");
    }
    else if (ItemPtr l_uninitialized = SocketItem("uninitialized_socket", ip_socket); !l_uninitialized.IsNull())
    {
        l_log(2, "Identified as uninitialized socket");
        l_uninitialized.Remove();
    }
    else if (ItemPtr l_peer = SocketItem("peer_socket", ip_socket); !l_peer.IsNull())
    {
        l_log(2, "Identified as peer socket");
        l_peer.Remove();
    }
    else
        l_log(2, "Socket not identified");

    m_socketBufferInfoMap.erase(ip_socket);
}
