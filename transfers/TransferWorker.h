#pragma once

#include <QMutex>
#include <QThread>

class QTcpSocket;

// What the download and upload workers share: the socket they own while they run,
// the exit flag the GUI thread sets, and socket waits that give up early when the
// flag is set.
class TransferWorker : public QThread
{
    Q_OBJECT

public:
    // Asks the worker to stop; it does so at its next check of the flag.
    void SignalExit();
    bool IsExitSignalled();

protected:
    explicit TransferWorker(QTcpSocket* ip_socket);

    // Waits up to the engine's socket wait for bytes to read, in slices that see the
    // exit flag. False when the wait ended without data: time up, exit asked for, or
    // the link gone with nothing left to read.
    bool WaitForBytes();
    // Waits until everything written has left, with the same limits.
    bool WaitForWritten();
    // Waits up to the socket wait for the peer to close the link.
    void WaitForPeerClose();
    // Sleeps i_milliseconds in slices; false when the exit flag cut it short.
    bool Sleep(qint64 i_milliseconds);
    // Hands the socket back to the thread that gave it, before the last signal.
    void ReturnSocket();

    QTcpSocket* mp_socket;

private:
    QThread* mp_homeThread;
    QMutex m_exitMutex;
    bool m_exit = false;
};
