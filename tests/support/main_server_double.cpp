// server_double: the central-server double of the tests as a program of its own, for
// scripts and for tests that run every party in another process. Every behaviour of
// ServerDouble is on; it accepts every valid login.
//
// Usage: server_double [--port PORT] [ROOM...]
//   Listens on 127.0.0.1 at PORT, or at a port the system chooses. Each ROOM is
//   listed in the room list even while nobody is in it.
//
// Printed on standard output, one line each, as things happen:
//   port PORT                    once, when listening
//   login USER                   a login was accepted
//   joined ROOM USER             USER entered ROOM
//   logout USER                  the connection of a logged-in USER closed
//
// SIGINT and SIGTERM end it with exit code 0; it exits with 1 when it cannot listen
// and with 2 on a bad command line.

#include "support/ServerDouble.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace
{
    int g_signalPipe[2] = {-1, -1};

    void OnSignal(int)
    {
        const char l_byte = 1;
        // Nothing else is safe in a signal handler; the event loop does the rest.
        [[maybe_unused]] ssize_t l_written = ::write(g_signalPipe[1], &l_byte, 1);
    }

    void Print(const QByteArray& i_line)
    {
        std::fwrite(i_line.constData(), 1, size_t(i_line.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    QCommandLineParser l_parser;
    l_parser.addOption({"port", "Port to listen on (default: one the system chooses).", "port", "0"});
    l_parser.addPositionalArgument("rooms", "Rooms to list even while empty.", "[ROOM...]");
    if (!l_parser.parse(l_application.arguments()))
    {
        std::fprintf(stderr, "server_double: %s\n", qPrintable(l_parser.errorText()));
        return 2;
    }
    bool l_portOk = false;
    const uint l_port = l_parser.value("port").toUInt(&l_portOk);
    if (!l_portOk || l_port > 65535)
    {
        std::fprintf(stderr, "server_double: bad port %s\n", qPrintable(l_parser.value("port")));
        return 2;
    }

    if (::pipe(g_signalPipe) != 0)
    {
        std::perror("server_double: pipe");
        return 1;
    }
    QSocketNotifier l_signals(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&l_signals, &QSocketNotifier::activated, &l_application, [] { QCoreApplication::quit(); });
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    int l_result = 0;
    {
        ServerDouble l_double;
        if (!l_double.ListenOn(quint16(l_port)))
        {
            std::fprintf(stderr, "server_double: cannot listen on 127.0.0.1:%u\n", l_port);
            l_result = 1;
        }
        else
        {
            l_double.SetBehaviours(ServerDouble::AllBehaviours);
            for (const QString& l_room : l_parser.positionalArguments())
                l_double.AddListedRoom(l_room.toUtf8());
            QObject::connect(&l_double, &ServerDouble::LoggedIn, [](int, const QByteArray& i_user) {
                Print("login " + i_user);
            });
            QObject::connect(&l_double, &ServerDouble::RoomEntered,
                             [](int, const QByteArray& i_room, const QByteArray& i_user) {
                                 Print("joined " + i_room + " " + i_user);
                             });
            QObject::connect(&l_double, &ServerDouble::SessionClosed, [&l_double](int i_session) {
                const auto l_session = l_double.Session(i_session);
                if (l_session && l_session->loggedIn)
                    Print("logout " + l_session->user);
            });
            Print("port " + QByteArray::number(l_double.Port()));
            l_application.exec();
        }
    }
    l_signals.setEnabled(false);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    return l_result;
}
