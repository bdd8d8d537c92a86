// The termination signal's way to the event loop: the handler neither blocks nor
// disturbs the code it interrupts, however many signals come.

#include "platform/TerminationRequest.h"

#include <QFile>
#include <QtTest>

#include <cerrno>
#include <csignal>

namespace
{
    // More one-byte writes than any socket's send buffer takes by default, so
    // that the later ones find it full.
    int SignalsToFillTheBuffer()
    {
        QFile l_default("/proc/sys/net/core/wmem_default");
        bool l_read = false;
        const int l_bytes = l_default.open(QIODevice::ReadOnly) ? l_default.readAll().trimmed().toInt(&l_read) : 0;
        return l_read && l_bytes > 0 ? l_bytes + 1 : (1 << 20);
    }
}

class TestTerminationRequest : public QObject
{
    Q_OBJECT

private slots:
    // Nobody reads while the signals come, as after the first request: the
    // writes in the handler fail once the buffer is full, and the interrupted
    // code still sees its own errno each time; the request arrives once.
    void floodKeepsErrno()
    {
        int l_requests = 0;
        platform::OnTerminationRequest([&l_requests] { ++l_requests; });

        const int l_signals = SignalsToFillTheBuffer();
        for (int l_signal = 0; l_signal < l_signals; ++l_signal)
        {
            errno = EINTR;
            ::raise(l_signal % 2 ? SIGINT : SIGTERM);
            if (errno != EINTR)
                QFAIL(qPrintable(QString("signal %1 left errno %2").arg(l_signal + 1).arg(errno)));
        }
        QTRY_COMPARE(l_requests, 1);
        QCoreApplication::processEvents();
        QCOMPARE(l_requests, 1);
    }
};

QTEST_GUILESS_MAIN(TestTerminationRequest)
#include "tst_terminationrequest.moc"
