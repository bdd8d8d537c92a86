#pragma once

#include "transfers/TransferWorker.h"

class QElapsedTimer;
class QFile;
class QTcpSocket;
class TransferQueueManager;

// Sends one shared file over a file connection: the request number first, then,
// once the peer's resume offset has arrived, the file's bytes from that offset, in
// chunks that the shared speed limit lets through.
class UploadThread : public TransferWorker
{
    Q_OBJECT

public:
    // ip_limit is the engine whose speed limit the worker obeys; null for none.
    UploadThread(QTcpSocket* ip_socket, QFile* ip_file, quint32 i_transferReq, TransferQueueManager* ip_limit);

    static constexpr qint64 CHUNK_SIZE = 8192;
    // The most the worker takes from the link into memory at once. The downloader
    // sends nothing after its offset, so whatever else it sends waits in the kernel,
    // which then holds the sender back.
    static constexpr qint64 READ_BUFFER_SIZE = 4096;

    bool PerformUpload();

signals:
    void UploadProgress(qint64 i_offset, int i_bytesPerSecond);
    void UploadComplete();
    void UploadError();

protected:
    void run() override;

private:
    // Writes every byte, waiting until the socket has handed each piece on.
    bool WriteAll(const char* ip_bytes, qint64 i_count);
    // Settles the unsettled bytes against the shared allowance, sleeps off the rest
    // at i_perUpload KB/s and earns what the time since the last step allows.
    bool Throttle(int i_perUpload, qint64& io_unsettled, QElapsedTimer& io_timer);

    QFile* mp_file;
    quint32 m_transferReq;
    TransferQueueManager* mp_limit;
};
