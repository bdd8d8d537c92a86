#include "transfers/UploadThread.h"

#include <QFile>
#include <QTcpSocket>

UploadThread::UploadThread(QTcpSocket* ip_socket, QFile* ip_file, quint32 i_transferReq)
    : TransferWorker(ip_socket),
      mp_file(ip_file),
      m_transferReq(i_transferReq)
{
}

bool UploadThread::PerformUpload()
{
    return false;
}

void UploadThread::run()
{
    const bool l_done = PerformUpload();
    ReturnSocket();
    mp_file->close();
    if (l_done)
        emit UploadComplete();
    else
        emit UploadError();
}
