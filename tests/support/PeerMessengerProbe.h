#pragma once

// What tests and benchmarks reach inside the peer messenger: where it listens, the
// frames it reads, its buffers and read state, its clock, its queue of unsent
// messages, the last activity of its links, how it inflates, the share lists it
// waits for, the bounds on what one frame or body may cost, how many search
// results it holds per search, and its ceiling on open sockets and how it listens
// again after accepting failed. None of it is part of what the rest of the program
// uses.

#include "peer/PeerMessenger.h"

#include <QDateTime>
#include <QHostAddress>

#include <cstddef>
#include <utility>

class PeerMessengerProbe
{
public:
    using MessageTap = PeerMessenger::MessageTap;
    using Clock = PeerMessenger::Clock;
    using Inflater = PeerMessenger::Inflater;

    static void SetListeningAddress(PeerMessenger& io_messenger, const QHostAddress& i_address)
    {
        io_messenger.SetListeningAddress(i_address);
    }
    static quint16 GetRequestedPort(const PeerMessenger& i_messenger) { return i_messenger.GetRequestedPort(); }
    static void SetMessageTap(PeerMessenger& io_messenger, MessageTap i_tap) { io_messenger.SetMessageTap(std::move(i_tap)); }
    static long GetReadBufferSize(const PeerMessenger& i_messenger, QTcpSocket* ip_socket)
    {
        return i_messenger.GetReadBufferSize(ip_socket);
    }
    static long GetLargestReadBuffer(const PeerMessenger& i_messenger) { return i_messenger.GetLargestReadBuffer(); }
    static void ResetLargestReadBuffer(PeerMessenger& io_messenger) { io_messenger.ResetLargestReadBuffer(); }
    static bool HasReadState(const PeerMessenger& i_messenger, QTcpSocket* ip_socket) { return i_messenger.HasReadState(ip_socket); }
    static void SetClock(PeerMessenger& io_messenger, Clock i_clock) { io_messenger.SetClock(std::move(i_clock)); }
    static std::size_t GetQueuedMessageCount(const PeerMessenger& i_messenger) { return i_messenger.GetQueuedMessageCount(); }
    static QDateTime GetLastActivity(const PeerMessenger& i_messenger, QTcpSocket* ip_socket)
    {
        return i_messenger.GetLastActivity(ip_socket);
    }
    static void SetMaximumInflatedSize(PeerMessenger& io_messenger, std::size_t i_size)
    {
        io_messenger.SetMaximumInflatedSize(i_size);
    }
    static void SetInflater(PeerMessenger& io_messenger, Inflater i_inflater) { io_messenger.SetInflater(std::move(i_inflater)); }
    static void SetShareListLifetime(PeerMessenger& io_messenger, qint64 i_milliseconds)
    {
        io_messenger.SetShareListLifetime(i_milliseconds);
    }
    static void SetMaximumResultsPerSearch(PeerMessenger& io_messenger, std::size_t i_count)
    {
        io_messenger.SetMaximumResultsPerSearch(i_count);
    }
    static std::size_t GetExpectedShareListCount(const PeerMessenger& i_messenger, const std::string& i_user)
    {
        return i_messenger.GetExpectedShareListCount(i_user);
    }
    static void SetMaximumSearchReplySize(PeerMessenger& io_messenger, std::size_t i_size)
    {
        io_messenger.SetMaximumSearchReplySize(i_size);
    }
    static void SetMaximumShareListFiles(PeerMessenger& io_messenger, std::size_t i_files)
    {
        io_messenger.SetMaximumShareListFiles(i_files);
    }
    static std::size_t GetLastInflatedBody(const PeerMessenger& i_messenger) { return i_messenger.GetLastInflatedBody(); }
    static long GetFrameBytesRead(const PeerMessenger& i_messenger, QTcpSocket* ip_socket)
    {
        return i_messenger.GetFrameBytesRead(ip_socket);
    }
    static void SetSocketCeiling(PeerMessenger& io_messenger, int i_ceiling) { io_messenger.SetSocketCeiling(i_ceiling); }
    static void SetRoomIdleTime(PeerMessenger& io_messenger, qint64 i_milliseconds)
    {
        io_messenger.SetRoomIdleTime(i_milliseconds);
    }
    static void SetAcceptRetryPause(PeerMessenger& io_messenger, int i_milliseconds)
    {
        io_messenger.SetAcceptRetryPause(i_milliseconds);
    }
    static QDateTime GetLastReceipt(const PeerMessenger& i_messenger, QTcpSocket* ip_socket)
    {
        return i_messenger.GetLastReceipt(ip_socket);
    }
    // The bounds on answers to peers, and what answers hold now.
    static void SetAnswerBounds(PeerMessenger& io_messenger, qint64 i_linkBacklog, qint64 i_unsentAnswers, std::size_t i_attempts,
                                std::size_t i_perUser)
    {
        io_messenger.SetAnswerBounds(i_linkBacklog, i_unsentAnswers, i_attempts, i_perUser);
    }
    static void ResetAnswerBounds(PeerMessenger& io_messenger)
    {
        io_messenger.SetAnswerBounds(PeerMessenger::MAXIMUM_LINK_ANSWER_BACKLOG, PeerMessenger::MAXIMUM_UNSENT_ANSWERS,
                                     PeerMessenger::MAXIMUM_ANSWER_ATTEMPTS, PeerMessenger::MAXIMUM_QUEUED_ANSWERS_PER_USER);
    }
    static std::size_t GetAnswerAttemptCount(const PeerMessenger& i_messenger) { return i_messenger.GetAnswerAttemptCount(); }
    static qint64 GetQueuedAnswerBytes(const PeerMessenger& i_messenger) { return i_messenger.GetQueuedAnswerBytes(); }
    static qint64 GetUnsentAnswerBytesOnLinks(PeerMessenger& io_messenger) { return io_messenger.GetUnsentAnswerBytesOnLinks(); }
    static void SetMaximumRelayedSocketsPerUser(PeerMessenger& io_messenger, int i_count)
    {
        io_messenger.SetMaximumRelayedSocketsPerUser(i_count);
    }
    static void SetClosingGrace(PeerMessenger& io_messenger, qint64 i_milliseconds)
    {
        io_messenger.SetClosingGrace(i_milliseconds);
    }
    static int GetRelayedSocketCount(const PeerMessenger& i_messenger, const std::string& i_user)
    {
        return i_messenger.GetRelayedSocketCount(i_user);
    }
    static std::size_t GetClosingCount(const PeerMessenger& i_messenger) { return i_messenger.GetClosingCount(); }
    // What Qt does when accepting a connection fails for a reason that lasts (no
    // descriptor left, for one): it pauses the listening server and reports the
    // error, and never resumes by itself.
    static void FailAccepting(PeerMessenger& io_messenger, QAbstractSocket::SocketError i_error)
    {
        io_messenger.m_server.pauseAccepting();
        emit io_messenger.m_server.acceptError(i_error);
    }
    // The socket the messenger holds whose remote end is 127.0.0.1:i_port (a raw
    // peer's own port), or null.
    static QTcpSocket* FindSocketFrom(const PeerMessenger& i_messenger, quint16 i_port)
    {
        for (const auto& l_entry : i_messenger.m_sockets)
            if (!l_entry.second.isNull() && l_entry.second->peerPort() == i_port)
                return l_entry.second.data();
        return nullptr;
    }
};
