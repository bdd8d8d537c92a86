/*
 * Copies the remaining file_size minus offset bytes from the socket into the open file on a worker
 * thread, in chunks of at most CHUNK_SIZE, and emits the new offset and average rate after each
 * chunk. run calls PerformDownload, then flushes the file, returns the socket and closes the file
 * before emitting exactly one of DownloadComplete or DownloadError.
 */
#include "transfers/DownloadThread.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>

#include <limits>
#include <vector>

DownloadThread::DownloadThread(QTcpSocket* ip_socket, QFile* ip_file, qint64 i_fileSize, qint64 i_offset)
    : TransferWorker(ip_socket),
      mp_file(ip_file),
      m_fileSize(i_fileSize),
      m_offset(i_offset)
{
}

bool DownloadThread::PerformDownload()
{
    QElapsedTimer l_start;
    l_start.start();
    qint64 l_connectionBytes = 0;
    std::vector<char> l_buffer(CHUNK_SIZE);

    for (;;)
    {
        if (IsExitSignalled())
            return false;
        const qint64 l_rest = m_fileSize - m_offset;
        // A partial file longer than the file can never be completed from this peer.
        if (l_rest < 0)
            return false;
        // For example, 20000 bytes left gives chunks of 8192, 8192 and 3616. Zero bytes left gives
        // an empty chunk that writes nothing and ends the loop at the size check below.
        const qint64 l_chunk = l_rest >= CHUNK_SIZE ? CHUNK_SIZE : l_rest;

        qint64 l_filled = 0;
        while (l_filled < l_chunk)
        {
            const qint64 l_read = mp_socket->read(l_buffer.data() + l_filled, l_chunk - l_filled);
            if (l_read < 0)
                return false;
            l_filled += l_read;
            // The loop blocks only when the buffer is still short and nothing is already waiting
            // on the socket.
            if (l_filled < l_chunk && mp_socket->bytesAvailable() == 0 && !WaitForBytes())
                return false;
        }

        m_offset += l_chunk;
        l_connectionBytes += l_chunk;
        if (l_chunk > 0 && mp_file->write(l_buffer.data(), l_chunk) != l_chunk)
            return false;

        const qint64 l_elapsed = l_start.elapsed();
        // The rate is averaged over the whole connection, not over this chunk: 81920 bytes in 2000
        // ms gives 40960.
        qint64 l_rate = l_elapsed > 0 ? l_connectionBytes * 1000 / l_elapsed : 0;
        if (l_rate > std::numeric_limits<int>::max())
            l_rate = std::numeric_limits<int>::max();
        emit DownloadProgress(m_offset, int(l_rate));

        if (m_offset == m_fileSize)
        {
            mp_socket->close();
            return true;
        }
    }
}

void DownloadThread::run()
{
    const bool l_done = PerformDownload();
    // Written bytes must be on disk before the engine moves the file.
    mp_file->flush();
    ReturnSocket();
    mp_file->close();
    if (l_done)
        emit DownloadComplete();
    else
        emit DownloadError();
}
