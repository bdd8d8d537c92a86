#include "platform/TerminationRequest.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
    // A signal handler may only write to a descriptor; the event loop reads the
    // other end and does the real work. The writing end never blocks: once the
    // request is taken nothing reads any more, and a flood of signals must not
    // stop the thread that took one in a full buffer; one byte waiting is enough.
    int s_signalSockets[2] = {-1, -1};

    void OnSignal(int)
    {
        // The signal may land between a call of the interrupted code and its look
        // at errno; a failed write here must not change what that code sees.
        const int l_errno = errno;
        const char l_byte = 1;
        [[maybe_unused]] ssize_t l_written = ::write(s_signalSockets[0], &l_byte, 1);
        errno = l_errno;
    }
}

namespace platform
{
    void OnTerminationRequest(std::function<void()> i_close)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s_signalSockets) != 0)
            return;
        auto* lp_notifier = new QSocketNotifier(s_signalSockets[1], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(lp_notifier, &QSocketNotifier::activated, lp_notifier, [lp_notifier, i_close] {
            char l_byte;
            [[maybe_unused]] ssize_t l_read = ::read(s_signalSockets[1], &l_byte, 1);
            // One request is enough; a second signal while closing changes nothing.
            lp_notifier->setEnabled(false);
            i_close();
        });
        struct sigaction l_action = {};
        l_action.sa_handler = OnSignal;
        sigemptyset(&l_action.sa_mask);
        l_action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &l_action, nullptr);
        ::sigaction(SIGINT, &l_action, nullptr);
    }
}
