#pragma once

// What the sources of peer messaging share: the log area, the message codes, how
// long each kind of waiting may last, and small helpers over the graph and the
// clock. Only
// peer messaging's own sources include it.

#include "data/Data.h"
#include "data/Log.h"
#include "peer/PeerCodec.h"
#include "peer/PeerMessenger.h"
#include "platform/HeldDescriptors.h"

#include <QDateTime>
#include <QString>
#include <QTcpSocket>

#include <climits>
#include <string>
#include <utility>

namespace PeerMessengerInternal
{
    const char* const kLogArea = "Peer Messenger";

    // The message codes and first-message kinds.
    using namespace PeerCodec;

    // How long each kind of waiting may last, in milliseconds: an age above the
    // figure has expired.
    constexpr qint64 UNSENT_MESSAGE_LIFETIME = 299999;
    constexpr qint64 CONNECTION_ATTEMPT_LIFETIME = 59999;
    constexpr qint64 IDLE_LINK_LIFETIME = 119999;
    constexpr qint64 HANDSHAKE_LIFETIME = 59999;

    inline QString Latin1(const std::string& i_text)
    {
        return QString::fromLatin1(i_text.data(), qsizetype(i_text.size()));
    }

    inline QDateTime CurrentTime()
    {
        return peerMessenger != nullptr ? peerMessenger->CurrentTime() : QDateTime::currentDateTime();
    }

    inline QString Now()
    {
        return CurrentTime().toString(Qt::TextDate);
    }

    // Milliseconds from a stored time to i_now. A time that is missing or cannot be
    // read counts as long past, so that nothing waits for ever on it.
    inline qint64 AgeOf(const QDateTime& i_time, const QDateTime& i_now)
    {
        return i_time.isValid() ? i_time.msecsTo(i_now) : LLONG_MAX;
    }

    inline qint64 AgeOf(ItemPtr i_timeItem, const QDateTime& i_now)
    {
        if (i_timeItem.IsNull())
            return LLONG_MAX;
        return AgeOf(QDateTime::fromString(QString::fromLatin1(i_timeItem.AsCStr()), Qt::TextDate), i_now);
    }

    // The item of a valued type that holds this value, created when missing.
    inline ItemPtr ValueItem(const char* ip_type, Value i_value)
    {
        return d.GetType(ip_type)->GetItem(std::move(i_value));
    }

    inline ItemPtr TimeItem(const char* ip_type)
    {
        return ValueItem(ip_type, Now().toLatin1().toStdString());
    }

    inline ItemPtr SocketItem(const char* ip_type, const QTcpSocket* ip_socket)
    {
        return d.GetType(ip_type)->HasItem(PeerMessenger::SocketKey(ip_socket));
    }

    // The same with the type and the socket's name at hand, for the paths that run
    // for every frame.
    inline ItemPtr SocketItem(Type* ip_type, const std::string& i_key)
    {
        return ip_type->HasItem(i_key);
    }

    // A closed socket stays closed: close() on a socket that is still connecting
    // only takes effect once it has connected. Its descriptor stops counting
    // against the socket ceiling once it is really given back: now, unless bytes
    // are still unsent, in which case the socket holds it on while it is closing,
    // until it is aborted or deleted.
    inline void CloseNow(QTcpSocket* ip_socket)
    {
        if (ip_socket->state() == QAbstractSocket::ConnectedState)
        {
            // What was written still goes out: the socket may be deleted before the
            // event loop would have sent it.
            ip_socket->flush();
            ip_socket->close();
        }
        else
            ip_socket->abort();
        if (ip_socket->state() == QAbstractSocket::UnconnectedState)
            platform::HeldDescriptors::Release(ip_socket);
    }
}
