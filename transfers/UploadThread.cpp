/*
 * Runs one upload on its own thread: writes the request number, reads the peer's 8-byte resume
 * offset, then streams the file from there in CHUNK_SIZE pieces, emitting progress after each.
 * With a limit in force, each step settles the bytes just sent against the engine's shared credit,
 * sleeps off what remains, and gives back credit for time that went unused. run always hands the
 * socket back and closes the file before signalling success or failure.
 */
#include "transfers/UploadThread.h"

#include "transfers/TransferQueueManager.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QtEndian>

#include <limits>
#include <vector>

UploadThread::UploadThread(QTcpSocket* ip_socket, QFile* ip_file, quint32 i_transferReq, TransferQueueManager* ip_limit)
    : TransferWorker(ip_socket),
      mp_file(ip_file),
      m_transferReq(i_transferReq),
      mp_limit(ip_limit)
{
}

bool UploadThread::WriteAll(const char* ip_bytes, qint64 i_count)
{
    qint64 l_written = 0;
    while (l_written < i_count)
    {
        // write may take only part of what is offered, so the loop advances by what it took; a
        // negative count is a socket error.
        const qint64 l_now = mp_socket->write(ip_bytes + l_written, i_count - l_written);
        if (l_now < 0)
            return false;
        l_written += l_now;
        if (!WaitForWritten())
            return false;
    }
    return true;
}

bool UploadThread::Throttle(int i_perUpload, qint64& io_unsettled, QElapsedTimer& io_timer)
{
    io_unsettled = mp_limit->SettleUploadCredit(io_unsettled);
    // Sleep in ms is bytes over KB/s: 4096 unsettled bytes at 8 KB/s sleeps 512 ms.
    if (!Sleep(io_unsettled / i_perUpload))
        return false;
    const qint64 l_elapsed = io_timer.restart();
    // Credit earned is what the time since the last step allows at this rate, less what had to be
    // slept off. Example: 10 KB/s, 500 ms elapsed and 2048 unsettled gives 10*1024*500/1000 - 2048
    // = 3072 bytes for the pool.
    const qint64 l_earned = qint64(i_perUpload) * 1024 * l_elapsed / 1000 - io_unsettled;
    if (l_earned > 0)
        mp_limit->EarnUploadCredit(l_earned);
    io_unsettled = 0;
    return true;
}

bool UploadThread::PerformUpload()
{
    mp_socket->setReadBufferSize(READ_BUFFER_SIZE);
    // The request number goes out little-endian whatever the host order.
    const quint32 l_wireReq = qToLittleEndian(m_transferReq);
    if (!WriteAll(reinterpret_cast<const char*>(&l_wireReq), sizeof l_wireReq))
        return false;

    // All 8 offset bytes before any file byte; one empty wait is the end.
    char l_offsetBytes[8];
    qint64 l_have = 0;
    while (l_have < 8)
    {
        if (mp_socket->bytesAvailable() == 0 && !WaitForBytes())
            return false;
        const qint64 l_read = mp_socket->read(l_offsetBytes + l_have, 8 - l_have);
        if (l_read < 0)
            return false;
        l_have += l_read;
    }
    const qint64 l_offset = qFromLittleEndian<qint64>(l_offsetBytes);
    // Nothing else belongs on the link; what came with the offset is of no use.
    mp_socket->skip(mp_socket->bytesAvailable());
    const qint64 l_size = mp_file->size();
    // A negative offset, one at or past the end, or a failed seek fails the upload; a zero-length
    // file therefore always fails.
    if (l_offset < 0 || l_offset >= l_size || !mp_file->seek(l_offset))
        return false;

    QDateTime l_rateStart = QDateTime::currentDateTimeUtc();
    qint64 l_measured = 0;
    int l_previousLimit = mp_limit == nullptr ? 0 : mp_limit->GetUploadSpeed();
    QElapsedTimer l_throttleTimer;
    l_throttleTimer.start();
    qint64 l_unsettled = 0;
    qint64 l_position = l_offset;
    std::vector<char> l_buffer(CHUNK_SIZE);

    for (;;)
    {
        if (IsExitSignalled())
            return false;
        const int l_limit = mp_limit == nullptr ? 0 : mp_limit->GetUploadSpeedPerUpload();
        // A changed per-upload limit restarts the rate measurement, so the reported speed reflects
        // the current limit.
        if (l_limit != l_previousLimit)
        {
            l_rateStart = QDateTime::currentDateTimeUtc();
            l_measured = 0;
        }
        // Bytes sent while no limit was in force are not charged: the limit only
        // governs what goes from now on.
        if (l_limit != 0 && l_previousLimit == 0)
        {
            l_unsettled = 0;
            l_throttleTimer.restart();
        }
        if (l_limit != 0 && !Throttle(l_limit, l_unsettled, l_throttleTimer))
            return false;

        // The last chunk is shorter: 20000 bytes from offset 0 go as 8192, 8192 and 3616.
        const qint64 l_chunk = std::min<qint64>(CHUNK_SIZE, l_size - l_position);
        if (mp_file->read(l_buffer.data(), l_chunk) != l_chunk)
            return false;
        if (!WriteAll(l_buffer.data(), l_chunk))
            return false;
        l_position += l_chunk;
        l_measured += l_chunk;
        l_unsettled += l_chunk;

        const qint64 l_ms = l_rateStart.msecsTo(QDateTime::currentDateTimeUtc());
        // Bytes per second since the rate start; 0 within the first millisecond, clamped to int
        // for the signal.
        qint64 l_rate = l_ms > 0 ? l_measured * 1000 / l_ms : 0;
        if (l_rate > std::numeric_limits<int>::max())
            l_rate = std::numeric_limits<int>::max();
        emit UploadProgress(l_position, int(l_rate));
        l_previousLimit = l_limit;

        if (l_position == l_size)
        {
            // The peer is given the chance to close first; the upload counts as done however that
            // wait ends.
            WaitForPeerClose();
            return true;
        }
    }
}

void UploadThread::run()
{
    const bool l_done = PerformUpload();
    // The socket goes back to its home thread before the signals that end the upload.
    ReturnSocket();
    mp_file->close();
    if (l_done)
        emit UploadComplete();
    else
        emit UploadError();
}
