// The upload queue.

#include "transfers/TransferQueueManager.h"

#include "transfers/UploadThread.h"

bool TransferQueueManager::IsFreeToUpload()
{
    return true;
}

int TransferQueueManager::QueuedUploadCount()
{
    return 0;
}

void TransferQueueManager::RemoveUpload(ItemPtr) {}
void TransferQueueManager::UnshareUser(std::string) {}
void TransferQueueManager::ReshareUser(std::string) {}
void TransferQueueManager::SetUploadSlots(int) {}
void TransferQueueManager::SetUploadEntryStatus(ItemPtr, std::string) {}
void TransferQueueManager::StartNewUploads() {}
void TransferQueueManager::OnQueueUploadRequested(std::string, std::string) {}
void TransferQueueManager::OnFileConnectionAccepted(std::string, QTcpSocket*) {}
void TransferQueueManager::OnFileTransferResponse(std::string, uint, bool, bool, qint64, std::string) {}
void TransferQueueManager::OnUploadProgress(qint64, int) {}
void TransferQueueManager::OnUploadComplete() {}
void TransferQueueManager::OnUploadError() {}
void TransferQueueManager::EveryHalfMinute() {}
void TransferQueueManager::SetUploadSpeedLimit(int) {}
void TransferQueueManager::EnableUploadSpeedLimit(bool) {}
void TransferQueueManager::DetermineUploadSpeedLimit() {}
int TransferQueueManager::GetUploadSpeed() { return 0; }
