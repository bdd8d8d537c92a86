#pragma once

// What the benchmarks of peer messaging share: the bytes of a built message, the
// small folder request that marks the end of what a link sent before it, and a
// plain blocking socket that opens a messaging link to an engine under any name.

#include "BenchSupport.h"

#include "data/MemStream.h"
#include "peer/PeerCodec.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace PeerBench
{
    inline QByteArray Bytes(const MemStream& i_stream)
    {
        return QByteArray(i_stream.GetBuffer(), qsizetype(i_stream.GetWriteIndex()));
    }

    // A folder request (code 36): its signal says that everything the link sent
    // before it has been handled.
    inline QByteArray MarkFrame()
    {
        MemStream l_body;
        l_body.Write(static_cast<unsigned int>(PeerCodec::PM_GET_SHARED_FILES_IN_FOLDER));
        l_body.Write(1u);
        l_body.Write(std::string("mark"));
        return BenchSupport::Frame(Bytes(l_body));
    }

    // A blocking socket to the engine on 127.0.0.1:i_port, without send delay, that
    // has sent the first message of a messaging link as i_name; -1 when it failed.
    // The engine has the link once it has read that message.
    inline int OpenMessagingLink(quint16 i_port, const std::string& i_name)
    {
        const int l_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (l_fd < 0)
            return -1;
        sockaddr_in l_address{};
        l_address.sin_family = AF_INET;
        l_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        l_address.sin_port = htons(i_port);
        int l_one = 1;
        ::setsockopt(l_fd, IPPROTO_TCP, TCP_NODELAY, &l_one, sizeof l_one);
        if (::connect(l_fd, reinterpret_cast<sockaddr*>(&l_address), sizeof l_address) != 0
            || !BenchSupport::SendAll(l_fd, BenchSupport::Frame(Bytes(PeerCodec::PeerConnection(i_name, "P")))))
        {
            ::close(l_fd);
            return -1;
        }
        return l_fd;
    }
}
