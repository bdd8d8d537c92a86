#pragma once

#include "transfers/TransferWorker.h"

class QFile;
class QTcpSocket;

// Receives the rest of one file over a file connection whose 8-byte resume offset
// has already been written, appending it to the partial file in chunks. It touches
// only its socket, its file and its own fields, and reports through queued signals.
class DownloadThread : public TransferWorker
{
    Q_OBJECT

public:
    DownloadThread(QTcpSocket* ip_socket, QFile* ip_file, qint64 i_fileSize, qint64 i_offset);

    static constexpr qint64 CHUNK_SIZE = 8192;

    bool PerformDownload();

signals:
    void DownloadProgress(qint64 i_offset, int l_bytesPerSecond);
    void DownloadComplete();
    void DownloadError();

protected:
    void run() override;

private:
    QFile* mp_file;
    qint64 m_fileSize;
    qint64 m_offset;
};
