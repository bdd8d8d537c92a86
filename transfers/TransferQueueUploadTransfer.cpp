// An upload after its offer: the peer's answer, the file connection, the worker's
// progress and its end, and the speed report after a large upload.

#include "transfers/TransferQueueManager.h"

#include "transfers/TransferQueueHelpers.h"

#include "transfers/UploadThread.h"

#include "data/Log.h"
#include "peer/PeerMessenger.h"
#include "server/Server.h"

#include <QFile>
#include <QTcpSocket>

#include <algorithm>

using namespace TransferQueueHelpers;

namespace
{



    // The size threshold in bytes for OnUploadComplete: a rate is reported to the server only for
    // a shared file strictly larger than this, so a file of exactly 1048576 bytes sends no report.
    constexpr qint64 SPEED_REPORT_MINIMUM_SIZE = 1048576;
}

// Handles the peer's answer to an offer StartNewUploads made. The two unnamed parameters are
// ignored. On denial the entry becomes "denied", and on an unreadable file it becomes "local
// error"; both free a slot for the next queued entry. On acceptance the entry holds the opened
// file and waits as "connecting" for OnFileConnectionAccepted.
void TransferQueueManager::OnFileTransferResponse(std::string i_user, uint i_req, bool i_accepted, bool, qint64, std::string i_denialReason)
{
    LogQueue(1, QString("Received file transfer response from user %1 for req %2, transfer %3")
                    .arg(Latin1(i_user), QString::number(i_req), i_accepted ? "accepted" : "not accepted"));
    // The req number was connected to the entry when the offer went out, so it leads back to that
    // entry; an unknown number ends here.
    ItemPtr l_req = d.GetType("transfer_req")->HasItem(i_req);
    if (l_req.IsNull())
    {
        LogQueue(2, "req not found");
        return;
    }
    ItemPtr l_upload = l_req.HasItem("upload_entry");
    if (l_upload.IsNull())
    {
        LogQueue(2, "Neither upload or download attached to req, weird");
        return;
    }
    LogQueue(2, "Found upload");
    const std::string l_user = ValueOf(l_upload, "user");
    // An answer from a different user that quotes the same req number is ignored, so one peer
    // cannot act on another user's upload.
    if (l_user != i_user)
    {
        LogQueue(2, QString("Upload user %1 not the same as user who opened the connection, not doing anything").arg(Latin1(l_user)));
        return;
    }
    // An answer counts only while the offer waits for it: a late or repeated one
    // would open the file twice or tear a running upload down.
    const std::string l_status = ValueOf(l_upload, "upload_entry_status");
    if (l_status != "requesting")
    {
        LogQueue(2, QString("Upload is %1, not waiting for an answer, ignoring it").arg(Latin1(l_status)));
        return;
    }

    if (!i_accepted)
    {
        LogQueue(2, "Upload was not accepted, marking denied");
        // The reason is kept as an item of its own type, linked to the entry.
        l_upload.Connect(d.GetType("denial_reason")->GetItem(i_denialReason));
        SetUploadEntryStatus(l_upload, "denied");
        StartNewUploads();
        return;
    }

    ItemPtr l_file = l_upload.HasItem("shared_file");
    // The folder and name are joined with "/" and backslashes are turned into "/", which Qt
    // accepts on every platform: folder "C:\music" and name "a.mp3" become "C:/music/a.mp3".
    const std::string l_path = ValueOf(l_file, "shared_file_folder") + "/" + ValueOf(l_file, "shared_file_name");
    QString l_localPath = QString::fromUtf8(l_path.data(), qsizetype(l_path.size()));
    l_localPath.replace('\\', '/');
    const std::string l_requested = ValueOf(l_upload, "filename_as_requested");
    // The file is opened at acceptance so that the worker later receives an open handle and a read
    // failure is reported before any connection exists.
    auto lp_file = std::make_unique<QFile>(l_localPath);
    if (!lp_file->open(QIODevice::ReadOnly))
    {
        LogQueue(2, "File could not be opened, marking local error and sending denial message. Shouldn't we have done this before we "
                    "requested the transfer?");
        // The peer knows the file by the name it asked for.
        if (peerMessenger != nullptr)
            peerMessenger->DenyUpload(i_user, l_requested, "File read error.");
        SetUploadEntryStatus(l_upload, "local error");
        StartNewUploads();
        return;
    }
    LogQueue(2, "Requesting file connection to user");
    if (peerMessenger != nullptr)
        peerMessenger->RequestFileConnectionToUser(i_user);
    // The entry must hold its "upload_file" before it turns "connecting". OnFileConnectionAccepted
    // finds the file only through that item and closes the socket without it.
    l_upload.Connect(RegisterFile("upload_file", std::move(lp_file)));
    SetUploadEntryStatus(l_upload, "connecting");
}

// Matches an incoming file connection to the user's uploads in "connecting". If none matches, or
// no opened file is registered, the socket loses all its receivers, is closed and is scheduled for
// deletion.
void TransferQueueManager::OnFileConnectionAccepted(std::string i_user, QTcpSocket* ip_socket)
{
    ItemPtr l_user = d.GetType("user")->HasItem(i_user);
    ItemPtr l_connecting = d.GetType("upload_entry_status")->HasItem("connecting");
    // HasItem is used for the lookups, and any null result gives an empty set instead of a query.
    ItemSet l_uploads = l_user.IsNull() || l_connecting.IsNull() ? ItemSet() : d.GetItems(l_user, l_connecting, "upload_entry");
    if (l_uploads.empty())
    {
        QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
        ip_socket->close();
        ip_socket->deleteLater();
        return;
    }
    // If several of the user's uploads are connecting, the first in the set is taken.
    ItemPtr l_upload = *l_uploads.begin();
    auto l_fileIt = m_files.find(ValueOf(l_upload, "upload_file"));
    QFile* lp_file = l_fileIt == m_files.end() ? nullptr : l_fileIt->second.get();
    if (lp_file == nullptr)
    {
        QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
        ip_socket->close();
        ip_socket->deleteLater();
        return;
    }
    l_upload.Connect(RegisterSocket("upload_socket", ip_socket));
    // Fresh heap counters start at the current time, a rate of 0 and a read position of 0. They
    // live in the registries until the removal handlers or DisposeOfTransfer free them.
    ItemPtr l_receipt = NewTime("last_receipt_time", CurrentTime());
    ItemPtr l_rate = NewInt32("bytes_per_second", 0);
    ItemPtr l_position = NewInt64("read_position", 0);
    SetUploadEntryStatus(l_upload, "uploading");
    l_upload.Connect(l_receipt);
    l_upload.Connect(l_rate);
    l_upload.Connect(l_position);
    // The req number the peer answered to goes to the worker, or 0 when the entry has none.
    const quint32 l_req = static_cast<quint32>(ItemNumber(l_upload, "transfer_req", 0));

    // Every earlier receiver of the socket's signals is dropped, so only the worker reacts to it
    // from now on.
    QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
    UploadThread* lp_thread = new UploadThread(ip_socket, lp_file, l_req, this);
    // HandOver runs before start because a Qt socket may only be used from the thread it belongs
    // to.
    HandOver(l_upload, lp_thread, ip_socket, false);
    // The worker emits from its own thread, so these connections are queued. The slots run on the
    // GUI thread and find their entry through the sender.
    connect(lp_thread, &UploadThread::UploadError, this, &TransferQueueManager::OnUploadError);
    connect(lp_thread, &UploadThread::UploadProgress, this, &TransferQueueManager::OnUploadProgress);
    connect(lp_thread, &UploadThread::UploadComplete, this, &TransferQueueManager::OnUploadComplete);
    lp_thread->start(QThread::InheritPriority);
}

void TransferQueueManager::OnUploadProgress(qint64 i_offset, int i_bytesPerSecond)
{
    // The result is null when the worker's entry is gone, for example after a late signal
    // following teardown; the views are then not told.
    ItemPtr l_upload = StoreProgress(false, i_offset, i_bytesPerSecond);
    if (!l_upload.IsNull())
        emit UploadProgressed(l_upload);
}

void TransferQueueManager::OnUploadComplete()
{
    ItemPtr l_upload = EntryOfSender("upload_thread", "upload_entry");
    if (l_upload.IsNull())
        return;
    // Read before the status change: the teardown frees the rate.
    const int l_rate = GetBytesPerSecond(l_upload);
    LogQueue(1, QString("Recording upload speed of %1").arg(l_rate));
    // The size is 0 without a shared file, so no report is sent.
    const qint64 l_size = ItemNumber(l_upload.HasItem("shared_file"), "shared_file_size", 0);
    if (l_size > SPEED_REPORT_MINIMUM_SIZE && l_rate > 0 && gp_server != nullptr)
        gp_server->SendUploadSpeed(l_rate);
    // Leaving the active statuses tears down the worker, socket, file and counters, which is why
    // the rate was read above.
    SetUploadEntryStatus(l_upload, "complete");
    StartNewUploads();
}

void TransferQueueManager::OnUploadError()
{
    ItemPtr l_upload = EntryOfSender("upload_thread", "upload_entry");
    if (l_upload.IsNull())
        return;
    // An "aborted" status makes SetUploadEntryStatus send the peer the failure message.
    SetUploadEntryStatus(l_upload, "aborted");
    StartNewUploads();
}
