#pragma once

// The transfer engine: the download list and the upload queue as items of the graph,
// the answers to the transfer messages of peer messaging, one worker thread per
// running transfer, and the shared upload speed limit. Views learn of new entries,
// status changes and removals from the graph's events on the types declared here,
// and of progress from DownloadProgressed and UploadProgressed.
//
// Everything but the workers runs on the GUI thread. Live objects (sockets, files,
// workers, heap counters) are named in the graph by their address; the engine keeps
// the objects themselves in its own registries and never turns an item value back
// into a pointer.

#include "data/Data.h"
#include "data/DataSaver.h"

#include <QDateTime>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class TransferWorker;
class UploadQueueIndex;
class QFile;
class QTcpSocket;

class TransferQueueManager : public QObject, public DataHandler, public DataLoadedEventHandler
{
    Q_OBJECT

public:
    // Needs the `user` type and the settings types. Declares the transfer types once
    // per process, wires peerMessenger, timerManager and dataSaver when they exist.
    explicit TransferQueueManager(QObject* ip_parent = nullptr);
    // Stops every upload worker, then every download worker, and waits for each.
    ~TransferQueueManager() override;

    void DataLoaded() override;

    // --- Download queue ------------------------------------------------------------
    ItemPtr AddDownload(std::string i_user, std::string i_file, std::string i_folder, qint64 i_size, int i_subFolderLevel);
    Item* GetDownloadEntry(std::string i_user, std::string i_file, std::string i_folder);
    void RemoveDownload(ItemPtr i_download);
    void SetDownloadEntryStatus(ItemPtr i_download, std::string i_status);
    // Native local paths. Every component that comes from a peer is made harmless
    // first (see SafePathComponent), so the result stays below the download folder.
    QString GetDownloadTargetFolder(ItemPtr i_download, bool i_complete);
    QString GetDownloadTargetPath(ItemPtr i_download, bool i_complete);
    bool DoesDownloadItemCompleteFilenameExist(ItemPtr l_downloadItem);
    void RemoveDownloadDownloadingFolderIfAppropriate(ItemPtr i_download);
    void QueueDownloadIfUserOnline(ItemPtr i_download);
    bool IsActivelyDownloadingFromUser(std::string i_user);
    void RequestDownloadPlaceInLine(ItemPtr i_download);
    void RequestUserDownloadsPlaceInLine(std::string i_user);

    // --- Upload queue --------------------------------------------------------------
    void RemoveUpload(ItemPtr i_upload);
    void UnshareUser(std::string i_user);
    void ReshareUser(std::string i_user);
    // Whether an upload slot is free for a new upload, and how many uploads wait.
    bool IsFreeToUpload();
    int QueuedUploadCount();
    void SetUploadSlots(int i_slots);
    void SetUploadEntryStatus(ItemPtr i_upload, std::string i_status);
    void StartNewUploads();

    // --- Upload speed limit ---------------------------------------------------------
    void SetUploadSpeedLimit(int i_limit);
    void EnableUploadSpeedLimit(bool i_enable);
    void DetermineUploadSpeedLimit();
    int GetUploadSpeed();
    // The upload workers' side of the limit, each under the mutex: the share per
    // upload, the settling of sent bytes against the allowance (returns what it did
    // not cover), and bytes earned back.
    int GetUploadSpeedPerUpload();
    qint64 SettleUploadCredit(qint64 i_unsettled);
    void EarnUploadCredit(qint64 i_bytes);
    qint64 GetUploadCredit();
    // Whether the entries would go first and second in the upload queue.
    static bool UploadEntrySortCompare(ItemPtr i_first, ItemPtr i_second);
    static int GetUserGroupDownloadPriority(std::string i_user);

    // --- For the workers and tests ----------------------------------------------------
    // How long a worker waits for the peer inside a chunk, in milliseconds. One value
    // for every worker; tests lower it.
    static constexpr int DEFAULT_SOCKET_WAIT_MS = 30000;
    static void SetSocketWaitMs(int i_milliseconds);
    static int GetSocketWaitMs();
    // How long an upload may wait for the downloading peer in "requesting" or
    // "connecting" before the half-minute check aborts it, in milliseconds. The
    // client keeps the default; test nodes lower it.
    static constexpr qint64 DEFAULT_PHASE_TIME_OUT_MS = 30000;
    void SetPhaseTimeOutMs(qint64 i_milliseconds) { m_phaseTimeOutMs = i_milliseconds; }

    // Where "now" comes from for every stamp the engine writes or compares. An empty
    // clock is the local time.
    using Clock = std::function<QDateTime()>;
    void SetClock(Clock i_clock) { m_clock = std::move(i_clock); }
    QDateTime CurrentTime() const { return m_clock ? m_clock() : QDateTime::currentDateTime(); }

    // The heap counters of a running transfer, by their item; 0 / invalid without one.
    qint64 GetWritePosition(ItemPtr i_entry) const;
    int GetBytesPerSecond(ItemPtr i_entry) const;
    QDateTime GetLastReceiptTime(ItemPtr i_entry) const;
    // How many heap counters are alive (write and read positions, rates, times).
    std::size_t GetHeapValueCount() const;

    // The one harmless local name for a path component a peer chose: ".", ".." and
    // the empty name stay empty (dropped by the caller) or become "_", separators,
    // NUL and control bytes become "_".
    static std::string SafePathComponent(const std::string& i_name);

signals:
    void DownloadProgressed(ItemPtr i_download);
    void UploadProgressed(ItemPtr i_upload);
    void TransfersLoaded();

public slots:
    // Download transfer.
    void OnFileTransferRequest(std::string i_user, int i_direction, uint i_req, std::string i_file, qint64 i_fileSize);
    void OnFileConnection(std::string i_user, QTcpSocket* ip_socket, uint i_requestID);
    void OnDownloadProgress(qint64 i_offset, int i_bytesPerSecond);
    void OnDownloadComplete();
    void OnDownloadError();

    // Download queue.
    void PeriodicCheck();
    void OnUploadFailedNotification(std::string i_user, std::string i_file);
    void OnUploadDeniedNotification(std::string i_user, std::string i_file, std::string i_reason);
    void OnDownloadPlaceInLine(std::string i_user, std::string i_file, int i_place);

    // Upload side.
    void OnQueueUploadRequested(std::string i_user, std::string i_file);
    void OnFileConnectionAccepted(std::string i_user, QTcpSocket* ip_socket);
    void OnFileTransferResponse(std::string i_user, uint i_req, bool i_accepted, bool i_receivedFileSize, qint64 i_fileSize,
                                std::string i_denialReason);
    void OnUploadProgress(qint64 i_offset, int i_bytesPerSecond);
    void OnUploadComplete();
    void OnUploadError();
    void EveryHalfMinute();

private:
    void DeclareTypes();
    void OnUserOnline(Item* ip_user);
    // Removal handlers that free the heap value an item names: a write or read
    // position, a rate, a time.
    void OnPositionRemoved(Item* ip_item);
    void OnBytesPerSecondRemoved(Item* ip_item);
    void OnLastReceiptTimeRemoved(Item* ip_item);

    // The local names a download's remote folder adds below "downloading" or
    // "complete", outermost first.
    std::vector<std::string> GetDownloadSubFolders(ItemPtr i_download);
    QString GetDownloadBaseFolder(bool i_complete);
    // Whether the target path lies strictly below its base folder.
    bool IsContainedTargetPath(ItemPtr i_download, bool i_complete);
    // Whether a download from the user has been accepted and waits for the
    // uploader's file link: peer messaging never refuses that link.
    static bool AwaitsFileLink(const std::string& i_user);
    // Whether a running download other than i_download holds i_path open.
    bool IsPartialFileInUse(ItemPtr i_download, const QString& i_path);
    // Stops a running transfer's worker (asking it first), waits for it, and
    // disposes of its file, socket and heap values, each only when held.
    void DisposeOfTransfer(ItemPtr i_entry, bool i_download);
    void SetTransferStatus(ItemPtr i_entry, const char* ip_statusType, const std::string& i_status);
    // Gives the socket to a new worker's thread and records the worker in the entry.
    void HandOver(ItemPtr i_entry, TransferWorker* ip_worker, QTcpSocket* ip_socket, bool i_download);
    // Stores a worker's progress report in its entry's heap values; the entry, or
    // null when the worker has none any more.
    ItemPtr StoreProgress(bool i_download, qint64 i_offset, int i_bytesPerSecond);
    // The entry of the signalling worker, found through its thread item.
    ItemPtr EntryOfSender(const char* ip_threadType, const char* ip_entryType);

    // Registries of live objects, by the value of the item that names them.
    ItemPtr RegisterSocket(const char* ip_type, QTcpSocket* ip_socket);
    ItemPtr RegisterFile(const char* ip_type, std::unique_ptr<QFile> ip_file);
    QTcpSocket* TakeSocket(ItemPtr i_item);
    std::unique_ptr<QFile> TakeFile(ItemPtr i_item);
    ItemPtr NewInt64(const char* ip_type, qint64 i_value);
    ItemPtr NewInt32(const char* ip_type, int i_value);
    ItemPtr NewTime(const char* ip_type, const QDateTime& i_value);
    qint64* FindInt64(ItemPtr i_item) const;
    int* FindInt32(ItemPtr i_item) const;
    QDateTime* FindTime(ItemPtr i_item) const;

    // Upload side helpers.
    void OrderNewUpload(ItemPtr i_upload);
    // The shared file a peer's request names (separators "/"), and whether the user
    // may have it.
    ItemPtr FindSharedFile(const std::string& i_path);
    bool IsSharedWith(ItemPtr i_file, const std::string& i_user);

    Clock m_clock;
    qint64 m_phaseTimeOutMs = DEFAULT_PHASE_TIME_OUT_MS;

    // The upload entries in line order, so that no request sorts the whole queue.
    std::unique_ptr<UploadQueueIndex> mp_uploadQueue;

    std::map<std::string, QPointer<QTcpSocket>> m_sockets;
    std::map<std::string, std::unique_ptr<QFile>> m_files;
    std::map<std::string, TransferWorker*> m_downloadThreads;
    std::map<std::string, TransferWorker*> m_uploadThreads;
    std::map<std::string, std::unique_ptr<qint64>> m_int64Values;
    std::map<std::string, std::unique_ptr<int>> m_int32Values;
    std::map<std::string, std::unique_ptr<QDateTime>> m_timeValues;

    // Upload speed limit, shared with the upload workers under the mutex.
    qint64 m_uploadCredit = 0;
    int m_maxKBPerSecond = 0;
    int m_maxKBPerSecondPerUpload = 0;
    QMutex m_uploadSpeedAccessMutex;
};

extern TransferQueueManager* transferQueueManager;
