#include "transfers/TransferWorker.h"

#include "transfers/TransferQueueManager.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QTcpSocket>

#include <algorithm>

namespace
{
    // Short enough that a stop or a shutdown is seen at once, long enough not to spin.
    constexpr int WAIT_SLICE_MS = 50;
}

TransferWorker::TransferWorker(QTcpSocket* ip_socket)
    : QThread(nullptr),
      mp_socket(ip_socket),
      mp_homeThread(QThread::currentThread())
{
}

void TransferWorker::SignalExit()
{
    QMutexLocker l_lock(&m_exitMutex);
    m_exit = true;
}

bool TransferWorker::IsExitSignalled()
{
    QMutexLocker l_lock(&m_exitMutex);
    return m_exit;
}

bool TransferWorker::WaitForBytes()
{
    QDeadlineTimer l_deadline(TransferQueueManager::GetSocketWaitMs());
    for (;;)
    {
        if (IsExitSignalled())
            return false;
        const qint64 l_left = l_deadline.remainingTime();
        if (l_left <= 0)
            return false;
        if (mp_socket->waitForReadyRead(int(std::min<qint64>(l_left, WAIT_SLICE_MS))))
            return true;
        if (mp_socket->bytesAvailable() > 0)
            return true;
        if (mp_socket->state() != QAbstractSocket::ConnectedState)
            return false;
    }
}

bool TransferWorker::WaitForWritten()
{
    QDeadlineTimer l_deadline(TransferQueueManager::GetSocketWaitMs());
    while (mp_socket->bytesToWrite() > 0)
    {
        if (IsExitSignalled() || l_deadline.hasExpired() || mp_socket->state() != QAbstractSocket::ConnectedState)
            return false;
        mp_socket->waitForBytesWritten(int(std::clamp<qint64>(l_deadline.remainingTime(), 1, WAIT_SLICE_MS)));
    }
    return true;
}

void TransferWorker::WaitForPeerClose()
{
    QDeadlineTimer l_deadline(TransferQueueManager::GetSocketWaitMs());
    for (;;)
    {
        // Whatever the peer still sends is of no use. Emptied before each wait, a
        // capped read buffer always has room, so the wait reads on to the close
        // instead of spinning on data it has no room for.
        mp_socket->skip(mp_socket->bytesAvailable());
        if (mp_socket->state() != QAbstractSocket::ConnectedState || IsExitSignalled() || l_deadline.hasExpired())
            return;
        mp_socket->waitForReadyRead(int(std::clamp<qint64>(l_deadline.remainingTime(), 1, WAIT_SLICE_MS)));
    }
}

bool TransferWorker::Sleep(qint64 i_milliseconds)
{
    QDeadlineTimer l_deadline(i_milliseconds);
    while (!l_deadline.hasExpired())
    {
        if (IsExitSignalled())
            return false;
        QThread::msleep(ulong(std::clamp<qint64>(l_deadline.remainingTime(), 1, WAIT_SLICE_MS)));
    }
    return !IsExitSignalled();
}

void TransferWorker::ReturnSocket()
{
    mp_socket->moveToThread(mp_homeThread);
}
