#pragma once

#include "transfers/TransferWorker.h"

class QFile;
class QTcpSocket;

// Sends one shared file over a file connection: the request number first, then,
// once the peer's resume offset has arrived, the file's bytes from that offset, in
// chunks that the shared speed limit lets through.
class UploadThread : public TransferWorker
{
    Q_OBJECT

public:
    UploadThread(QTcpSocket* ip_socket, QFile* ip_file, quint32 i_transferReq);

    static constexpr qint64 CHUNK_SIZE = 8192;

    bool PerformUpload();

signals:
    void UploadProgress(qint64 i_offset, int i_bytesPerSecond);
    void UploadComplete();
    void UploadError();

protected:
    void run() override;

private:
    QFile* mp_file;
    quint32 m_transferReq;
};
