#include "transfers/TransferQueueManager.h"

#include "server/Settings.h"

#include "data/Assert.h"
#include "data/Data.h"
#include "data/Log.h"
#include "peer/PeerMessenger.h"

#include <QTcpSocket>

TransferQueueManager* transferQueueManager = nullptr;

TransferQueueManager::TransferQueueManager(QObject* ip_parent)
    : QObject(ip_parent)
{
    transferQueueManager = this;

    SetSetting("transfer_req_counter", "1");

    // File links that peers open to us are ours from the moment their request
    // number has been read.
    if (peerMessenger != nullptr)
        connect(peerMessenger, &PeerMessenger::FileConnectionRequested, this, &TransferQueueManager::OnFileConnection);
}

TransferQueueManager::~TransferQueueManager()
{
    if (transferQueueManager == this)
        transferQueueManager = nullptr;
}

void TransferQueueManager::OnFileConnection(std::string i_user, QTcpSocket* ip_socket, uint i_req)
{
    QF_ASSERT(ip_socket != nullptr);
    Log("Transfer Queue", 1,
        QString("File connection created by user %1 for req %2")
            .arg(QString::fromLatin1(i_user.data(), static_cast<qsizetype>(i_user.size())), QString::number(i_req)));

    // No queued transfer can be waiting for it yet.
    ip_socket->close();
    ip_socket->deleteLater();
}

bool TransferQueueManager::IsFreeToUpload()
{
    return true;
}

int TransferQueueManager::QueuedUploadCount()
{
    return 0;
}
