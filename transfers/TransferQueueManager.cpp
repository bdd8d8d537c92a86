/*
 * Sets up and tears down the transfer engine. It declares the download and upload data types once
 * per process, wires peer messages and timers to the manager's slots, and keeps the heap values,
 * sockets, files and worker threads that data items point to. Progress items hold the addresses of
 * values kept in maps keyed by the item's value, and removal handlers erase the map entry when
 * such an item goes. Sockets and files are registered against items and taken back in
 * DisposeOfTransfer, which stops a worker before closing its file and socket. HandOver gives a
 * socket to a worker's thread, and StoreProgress later finds the entry from the worker that
 * signalled.
 */
#include "transfers/TransferQueueManager.h"

#include "transfers/DownloadThread.h"
#include "transfers/UploadQueueIndex.h"
#include "transfers/UploadThread.h"

#include "data/Log.h"
#include "data/TimerManager.h"
#include "peer/PeerMessenger.h"
#include "platform/HeldDescriptors.h"
#include "platform/Paths.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <QFile>
#include <QTcpSocket>

#include <atomic>

// Set by the constructor, and cleared by the destructor only while it still points at that
// instance.
TransferQueueManager* transferQueueManager = nullptr;

namespace
{
    // Kept atomic so that it can be set and read from any thread.
    std::atomic<int> g_socketWaitMs{TransferQueueManager::DEFAULT_SOCKET_WAIT_MS};

    // Copies the current type map and looks the name up in it.
    bool IsDeclared(const char* ip_type)
    {
        TypeMap l_types;
        d.GetTypes(l_types);
        return l_types.count(ip_type) != 0;
    }

    // An attribute that belongs to one entry.
    void Own(Type* ip_entry, const char* ip_type)
    {
        // The relation has One on both sides.
        ip_entry->RelateToType(d.GetType(ip_type), One, One, false);
    }

    // An attribute item that many entries may share.
    void Shared(Type* ip_entry, const char* ip_type)
    {
        // The relation is Many entries to One item.
        ip_entry->RelateToType(d.GetType(ip_type), Many, One, false);
    }

    // Writes only a missing setting, so a stored value survives a restart.
    void SetDefault(const char* ip_key, const std::string& i_value)
    {
        if (!HasSetting(ip_key))
            SetSetting(ip_key, i_value);
    }
}

void TransferQueueManager::SetSocketWaitMs(int i_milliseconds)
{
    g_socketWaitMs = i_milliseconds;
}

int TransferQueueManager::GetSocketWaitMs()
{
    return g_socketWaitMs;
}

TransferQueueManager::TransferQueueManager(QObject* ip_parent)
    : QObject(ip_parent)
{
    transferQueueManager = this;

    // Several engines may live one after another in one process (tests); the types
    // stay declared for the process.
    if (!IsDeclared("download_entry"))
    {
        // Only download_entry and its connections to the listed types are saved. Sockets, files,
        // threads and progress items exist only while running.
        DeclareTypes();
        if (dataSaver != nullptr)
        {
            dataSaver->AddSavedType("download_entry");
            for (const char* lp_type : {"user", "file_name", "remote_folder", "file_size", "download_entry_status",
                                        "download_order", "subfolder_save_level"})
                dataSaver->AddSavedByConnectionType(lp_type, "download_entry");
        }
    }

    mp_uploadQueue = std::make_unique<UploadQueueIndex>();

    // Removing one of these items frees the heap value its address came from. write_position and
    // read_position share a handler because both live in the 64-bit map.
    d.GetType("write_position")
        ->ItemRemovedEvent.AddHandler(
            AddDataHandler(new EventHandler<TransferQueueManager, Item*>(this, &TransferQueueManager::OnPositionRemoved)));
    d.GetType("last_receipt_time")
        ->ItemRemovedEvent.AddHandler(AddDataHandler(
            new EventHandler<TransferQueueManager, Item*>(this, &TransferQueueManager::OnLastReceiptTimeRemoved)));
    d.GetType("bytes_per_second")
        ->ItemRemovedEvent.AddHandler(AddDataHandler(
            new EventHandler<TransferQueueManager, Item*>(this, &TransferQueueManager::OnBytesPerSecondRemoved)));
    d.GetType("read_position")
        ->ItemRemovedEvent.AddHandler(
            AddDataHandler(new EventHandler<TransferQueueManager, Item*>(this, &TransferQueueManager::OnPositionRemoved)));

    // The path node fires OnUserOnline when a user item becomes newly connected to is_online.
    PathNode* lp_user = new PathNode(&d, "user");
    new PathNode(lp_user, "is_online", NewlyConnected);
    d.AddPathEventHandler(lp_user, AddDataHandler(new EventHandler<TransferQueueManager, Item*>(this, &TransferQueueManager::OnUserOnline)));

    if (peerMessenger != nullptr)
    {
        connect(peerMessenger, &PeerMessenger::FileTransferRequested, this, &TransferQueueManager::OnFileTransferRequest);
        connect(peerMessenger, &PeerMessenger::FileConnectionRequested, this, &TransferQueueManager::OnFileConnection);
        connect(peerMessenger, &PeerMessenger::QueueUploadRequested, this, &TransferQueueManager::OnQueueUploadRequested);
        connect(peerMessenger, &PeerMessenger::FileConnectionAccepted, this, &TransferQueueManager::OnFileConnectionAccepted);
        connect(peerMessenger, &PeerMessenger::FileTransferResponse, this, &TransferQueueManager::OnFileTransferResponse);
        connect(peerMessenger, &PeerMessenger::UploadFailed, this, &TransferQueueManager::OnUploadFailedNotification);
        connect(peerMessenger, &PeerMessenger::UploadDenied, this, &TransferQueueManager::OnUploadDeniedNotification);
        connect(peerMessenger, &PeerMessenger::DownloadPlaceInLine, this, &TransferQueueManager::OnDownloadPlaceInLine);
        // Registered here and cleared in the destructor.
        peerMessenger->SetFileLinkAwaited(&TransferQueueManager::AwaitsFileLink);
    }
    if (timerManager != nullptr)
    {
        connect(&timerManager->m_everyFiveMinutes, &QTimer::timeout, this, &TransferQueueManager::PeriodicCheck);
        connect(&timerManager->m_everyHalfMinute, &QTimer::timeout, this, &TransferQueueManager::EveryHalfMinute);
    }

    SetDefault("download_folder", platform::DefaultDownloadFolder().toUtf8().toStdString());
    SetDefault("transfer_order_counter", "1");
    // Unlike transfer_order_counter, which keeps counting across runs, this counter and
    // upload_slots are reset on every start.
    SetSetting("transfer_req_counter", "1");
    // The speed limit is set to off only when no limit has ever been stored.
    if (!HasSetting("upload_speed_limit"))
    {
        SetSetting("upload_speed_limit", "0");
        SetSetting("upload_speed_limit_enabled", "no");
        m_maxKBPerSecond = 0;
        m_maxKBPerSecondPerUpload = 0;
    }
    SetSetting("upload_slots", "1");

    // SetDownloadEntryStatus and the upload code depend on these marks. Downloads are active only
    // while "downloading", and uploads while connecting, uploading or requesting.
    for (const char* lp_status : {"downloading"})
        ItemPtr(d.GetType("download_entry_status")->GetItem(lp_status)).NewItem("is_active");
    for (const char* lp_status : {"connecting", "uploading", "requesting"})
        ItemPtr(d.GetType("upload_entry_status")->GetItem(lp_status)).NewItem("is_active");

    if (dataSaver != nullptr)
        dataSaver->AddDataLoadedEventHandler(this);
}

// Each type must exist before it is related, so the NewType calls come before Own and Shared.
// denial_reason comes last because both entry types share it.
void TransferQueueManager::DeclareTypes()
{
    // Needs `user` of the server connection; an undeclared one stops the program here.
    d.GetType("user");

    Type* lp_download = d.NewType("download_entry", true, true, true);
    d.NewType("file_name", false, false, true);
    d.NewType("remote_folder", false, false, true);
    d.NewType("file_size", false, false, true);
    d.NewType("subfolder_save_level", false, false, true);
    d.NewType("download_order", false, false, true);
    d.NewType("download_entry_status", false, false, true);
    d.NewType("remote_transfer_req", false, false, true);
    d.NewType("download_socket", true, false, true);
    d.NewType("download_file", true, false, true);
    d.NewType("download_thread", true, false, true);
    d.NewType("write_position", false, false, true);
    d.NewType("is_active", false, true, true);
    d.NewType("last_status_change_time", false, false, true);
    d.NewType("last_receipt_time", false, false, true);
    d.NewType("bytes_per_second", false, false, true);
    d.NewType("place_in_line", false, false, true);
    d.NewType("last_place_in_line_request_time", false, false, true);
    for (const char* lp_type : {"download_order", "download_socket", "download_file", "download_thread", "last_receipt_time",
                                "bytes_per_second"})
        Own(lp_download, lp_type);
    for (const char* lp_type : {"user", "file_name", "remote_folder", "file_size", "subfolder_save_level", "remote_transfer_req",
                                "write_position", "download_entry_status", "last_status_change_time", "place_in_line"})
        Shared(lp_download, lp_type);
    Shared(d.GetType("download_entry_status"), "is_active");
    Shared(d.GetType("user"), "last_place_in_line_request_time");

    Type* lp_upload = d.NewType("upload_entry", true, true, true);
    d.NewType("filename_as_requested", false, false, true);
    d.NewType("upload_order", false, false, true);
    d.NewType("effective_upload_order", false, false, true);
    d.NewType("upload_entry_status", true, false, true);
    d.NewType("transfer_req", false, false, true);
    d.NewType("upload_socket", true, false, true);
    d.NewType("upload_file", true, false, true);
    d.NewType("upload_thread", true, false, true);
    d.NewType("read_position", false, false, true);
    for (const char* lp_type : {"upload_order", "effective_upload_order", "transfer_req", "upload_socket", "upload_file",
                                "upload_thread", "last_receipt_time", "bytes_per_second"})
        Own(lp_upload, lp_type);
    for (const char* lp_type : {"user", "filename_as_requested", "read_position", "upload_entry_status", "last_status_change_time"})
        Shared(lp_upload, lp_type);
    // The shared files are the shared-folders manager's; without it uploads name none.
    if (IsDeclared("shared_file"))
        Shared(lp_upload, "shared_file");
    Shared(d.GetType("upload_entry_status"), "is_active");

    d.NewType("denial_reason", false, false, true);
    Shared(lp_download, "denial_reason");
    Shared(lp_upload, "denial_reason");
}

TransferQueueManager::~TransferQueueManager()
{
    // Uploads first: their workers share the speed limit with each other only.
    for (auto& l_entry : m_uploadThreads)
        l_entry.second->SignalExit();
    // All workers are told to exit before any is waited for, so they stop together rather than one
    // after another. Nothing is deleted until every worker has finished.
    for (auto& l_entry : m_uploadThreads)
        l_entry.second->wait();
    for (auto& l_entry : m_downloadThreads)
        l_entry.second->SignalExit();
    for (auto& l_entry : m_downloadThreads)
        l_entry.second->wait();
    for (auto& l_entry : m_uploadThreads)
        delete l_entry.second;
    for (auto& l_entry : m_downloadThreads)
        delete l_entry.second;
    // Sockets still registered at this point were never handed over or taken back.
    for (auto& l_entry : m_sockets)
        delete l_entry.second.data();
    if (peerMessenger != nullptr)
        peerMessenger->SetFileLinkAwaited(nullptr);
    if (transferQueueManager == this)
        transferQueueManager = nullptr;
}

void TransferQueueManager::DataLoaded()
{
    // Nothing that was transferring survives a restart, so every loaded download that is not
    // complete goes back to "queued". Every user with a download is then tracked by the server.
    ItemPtr l_queued = d.GetType("download_entry_status")->GetItem("queued");
    for (Item* lp_download : g("download_entry"))
    {
        ItemPtr l_status = ItemPtr(lp_download).HasItem("download_entry_status");
        if (l_status.IsNull() || l_status->GetValue() != "complete")
            ItemPtr(lp_download).Connect(l_queued);
    }
    if (gp_server != nullptr)
        for (Item* lp_user : g("download_entry").GetItems("user"))
            gp_server->TrackUser(lp_user->GetValue());
    emit TransfersLoaded();
    DetermineUploadSpeedLimit();
}

// ---------------------------------------------------------------------------
// Heap values held by items

void TransferQueueManager::OnPositionRemoved(Item* ip_item)
{
    // The heap maps are keyed by the item's value string.
    m_int64Values.erase(ip_item->GetValue());
}

void TransferQueueManager::OnBytesPerSecondRemoved(Item* ip_item)
{
    m_int32Values.erase(ip_item->GetValue());
}

void TransferQueueManager::OnLastReceiptTimeRemoved(Item* ip_item)
{
    m_timeValues.erase(ip_item->GetValue());
}

ItemPtr TransferQueueManager::NewInt64(const char* ip_type, qint64 i_value)
{
    // The item is made from the value's address, and its value string keys the map that owns the
    // value. FindInt64 reaches the value later through the same key.
    auto lp_value = std::make_unique<qint64>(i_value);
    ItemPtr l_item = d.GetType(ip_type)->GetItem(lp_value.get());
    m_int64Values[l_item->GetValue()] = std::move(lp_value);
    return l_item;
}

ItemPtr TransferQueueManager::NewInt32(const char* ip_type, int i_value)
{
    auto lp_value = std::make_unique<int>(i_value);
    ItemPtr l_item = d.GetType(ip_type)->GetItem(lp_value.get());
    m_int32Values[l_item->GetValue()] = std::move(lp_value);
    return l_item;
}

ItemPtr TransferQueueManager::NewTime(const char* ip_type, const QDateTime& i_value)
{
    auto lp_value = std::make_unique<QDateTime>(i_value);
    ItemPtr l_item = d.GetType(ip_type)->GetItem(lp_value.get());
    m_timeValues[l_item->GetValue()] = std::move(lp_value);
    return l_item;
}

// Returns null for a null item or one without a stored value.
qint64* TransferQueueManager::FindInt64(ItemPtr i_item) const
{
    if (i_item.IsNull())
        return nullptr;
    auto l_it = m_int64Values.find(i_item->GetValue());
    return l_it == m_int64Values.end() ? nullptr : l_it->second.get();
}

int* TransferQueueManager::FindInt32(ItemPtr i_item) const
{
    if (i_item.IsNull())
        return nullptr;
    auto l_it = m_int32Values.find(i_item->GetValue());
    return l_it == m_int32Values.end() ? nullptr : l_it->second.get();
}

QDateTime* TransferQueueManager::FindTime(ItemPtr i_item) const
{
    if (i_item.IsNull())
        return nullptr;
    auto l_it = m_timeValues.find(i_item->GetValue());
    return l_it == m_timeValues.end() ? nullptr : l_it->second.get();
}

qint64 TransferQueueManager::GetWritePosition(ItemPtr i_entry) const
{
    // A download entry reads write_position and any other entry reads read_position; both give 0
    // when absent. The entry must not be null, because its type is read directly.
    qint64* lp_value = FindInt64(i_entry.HasItem(i_entry->GetType()->GetName() == "download_entry" ? "write_position" : "read_position"));
    return lp_value == nullptr ? 0 : *lp_value;
}

int TransferQueueManager::GetBytesPerSecond(ItemPtr i_entry) const
{
    int* lp_value = FindInt32(i_entry.HasItem("bytes_per_second"));
    return lp_value == nullptr ? 0 : *lp_value;
}

QDateTime TransferQueueManager::GetLastReceiptTime(ItemPtr i_entry) const
{
    QDateTime* lp_value = FindTime(i_entry.HasItem("last_receipt_time"));
    return lp_value == nullptr ? QDateTime() : *lp_value;
}

std::size_t TransferQueueManager::GetHeapValueCount() const
{
    return m_int64Values.size() + m_int32Values.size() + m_timeValues.size();
}

// ---------------------------------------------------------------------------
// Live sockets and files

ItemPtr TransferQueueManager::RegisterSocket(const char* ip_type, QTcpSocket* ip_socket)
{
    // The socket stays in the map until TakeSocket removes it or the destructor deletes it.
    ItemPtr l_item = d.GetType(ip_type)->GetItem(ip_socket);
    m_sockets[l_item->GetValue()] = ip_socket;
    return l_item;
}

ItemPtr TransferQueueManager::RegisterFile(const char* ip_type, std::unique_ptr<QFile> ip_file)
{
    // A transfer's file counts against the ceiling on peer sockets like its socket.
    platform::HeldDescriptors::Hold(ip_file.get());
    ItemPtr l_item = d.GetType(ip_type)->GetItem(ip_file.get());
    m_files[l_item->GetValue()] = std::move(ip_file);
    return l_item;
}

// The caller owns the socket afterwards, and a second take of the same item returns null.
QTcpSocket* TransferQueueManager::TakeSocket(ItemPtr i_item)
{
    if (i_item.IsNull())
        return nullptr;
    auto l_it = m_sockets.find(i_item->GetValue());
    if (l_it == m_sockets.end())
        return nullptr;
    QTcpSocket* lp_socket = l_it->second.data();
    m_sockets.erase(l_it);
    return lp_socket;
}

std::unique_ptr<QFile> TransferQueueManager::TakeFile(ItemPtr i_item)
{
    if (i_item.IsNull())
        return nullptr;
    auto l_it = m_files.find(i_item->GetValue());
    if (l_it == m_files.end())
        return nullptr;
    std::unique_ptr<QFile> lp_file = std::move(l_it->second);
    m_files.erase(l_it);
    return lp_file;
}

ItemPtr TransferQueueManager::EntryOfSender(const char* ip_threadType, const char* ip_entryType)
{
    // Relies on QObject::sender, so it only finds an entry inside a slot that a worker's signal
    // invoked. It returns null when the worker's thread item is already gone.
    QObject* lp_sender = sender();
    if (lp_sender == nullptr)
        return ItemPtr();
    ItemPtr l_thread = d.GetType(ip_threadType)->HasItem(lp_sender);
    if (l_thread.IsNull())
        return ItemPtr();
    return l_thread.HasItem(ip_entryType);
}

void TransferQueueManager::DisposeOfTransfer(ItemPtr i_entry, bool i_download)
{
    // The worker is stopped first, so its thread no longer touches the file and socket that are
    // closed next. The progress items are removed last, and their removal handlers free the heap
    // values.
    std::map<std::string, TransferWorker*>& l_workers = i_download ? m_downloadThreads : m_uploadThreads;
    ItemPtr l_threadItem = i_entry.HasItem(i_download ? "download_thread" : "upload_thread");
    if (!l_threadItem.IsNull())
    {
        auto l_it = l_workers.find(l_threadItem->GetValue());
        // The thread item is removed before the wait, so signals the worker still has queued find
        // no entry.
        l_threadItem.Remove();
        if (l_it != l_workers.end())
        {
            TransferWorker* lp_worker = l_it->second;
            l_workers.erase(l_it);
            // A worker that still runs is asked to stop before it is waited for. Its
            // last signals may still be queued: they go first and find no entry.
            lp_worker->SignalExit();
            lp_worker->wait();
            lp_worker->deleteLater();
        }
    }
    ItemPtr l_fileItem = i_entry.HasItem(i_download ? "download_file" : "upload_file");
    if (!l_fileItem.IsNull())
    {
        std::unique_ptr<QFile> lp_file = TakeFile(l_fileItem);
        l_fileItem.Remove();
        if (lp_file)
            lp_file->close();
    }
    ItemPtr l_socketItem = i_entry.HasItem(i_download ? "download_socket" : "upload_socket");
    if (!l_socketItem.IsNull())
    {
        QTcpSocket* lp_socket = TakeSocket(l_socketItem);
        l_socketItem.Remove();
        if (lp_socket != nullptr)
        {
            // Cutting every connection keeps late socket signals from reaching this object before
            // deleteLater runs.
            QObject::disconnect(lp_socket, nullptr, nullptr, nullptr);
            lp_socket->close();
            lp_socket->deleteLater();
        }
    }
    // Removing each item fires its removal handler, which erases the matching heap value.
    for (const char* lp_type : {i_download ? "write_position" : "read_position", "last_receipt_time", "bytes_per_second"})
    {
        ItemPtr l_item = i_entry.HasItem(lp_type);
        if (!l_item.IsNull())
            l_item.Remove();
    }
}

void TransferQueueManager::HandOver(ItemPtr i_entry, TransferWorker* ip_worker, QTcpSocket* ip_socket, bool i_download)
{
    // A running thread holds a descriptor of its own, to wake its event loop.
    platform::HeldDescriptors::Hold(ip_worker);
    // Qt moves only objects without a parent to another thread, so the parent is dropped first.
    ip_socket->setParent(nullptr);
    ip_socket->moveToThread(ip_worker);
    ItemPtr l_threadItem = d.GetType(i_download ? "download_thread" : "upload_thread")->GetItem(ip_worker);
    (i_download ? m_downloadThreads : m_uploadThreads)[l_threadItem->GetValue()] = ip_worker;
    i_entry.Connect(l_threadItem);
}

ItemPtr TransferQueueManager::StoreProgress(bool i_download, qint64 i_offset, int i_bytesPerSecond)
{
    // Returns a null entry when the sender is no registered worker, as for signals arriving after
    // DisposeOfTransfer. Only values that already exist are updated; none are created here.
    ItemPtr l_entry = i_download ? EntryOfSender("download_thread", "download_entry") : EntryOfSender("upload_thread", "upload_entry");
    if (l_entry.IsNull())
        return l_entry;
    if (qint64* lp_position = FindInt64(l_entry.HasItem(i_download ? "write_position" : "read_position")))
        *lp_position = i_offset;
    if (int* lp_rate = FindInt32(l_entry.HasItem("bytes_per_second")))
        *lp_rate = i_bytesPerSecond;
    if (QDateTime* lp_time = FindTime(l_entry.HasItem("last_receipt_time")))
        *lp_time = CurrentTime();
    return l_entry;
}

void TransferQueueManager::SetTransferStatus(ItemPtr i_entry, const char* ip_statusType, const std::string& i_status)
{
    i_entry.Connect(d.GetType(ip_statusType)->GetItem(i_status));
    // The change time is stored as text in Qt's TextDate form of the current time.
    i_entry.Connect(d.GetType("last_status_change_time")->GetItem(CurrentTime().toString(Qt::TextDate).toLatin1().toStdString()));
}
