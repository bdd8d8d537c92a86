// The download list: adding, finding, re-asking, the peers' reports about queued
// files, status changes, removal and where the files of a download live.

#include "transfers/TransferQueueManager.h"

#include "transfers/TransferQueueHelpers.h"

#include "transfers/DownloadThread.h"

#include "data/Log.h"
#include "peer/PeerMessenger.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

#include <algorithm>

using namespace TransferQueueHelpers;

namespace
{


    // Reads the value of the entry's item of the given status type and gives an empty string when
    // there is none. Unlike ValueOf, the entry itself is not checked, so callers must pass a
    // non-null entry.
    std::string StatusOf(ItemPtr i_entry, const char* ip_statusType)
    {
        ItemPtr l_status = i_entry.HasItem(ip_statusType);
        return l_status.IsNull() ? std::string() : l_status->GetValue();
    }


    // The path a peer knows the file by: folder\file.
    std::string PeerPath(ItemPtr i_download)
    {
        // Builds the form that AddDownload also sends to peers. For example, remote_folder
        // "Music\Album" and file_name "a.mp3" give "Music\Album\a.mp3". The peer notifications
        // below split such a path back into folder and file to find the entry again.
        return ValueOf(i_download, "remote_folder") + "\\" + ValueOf(i_download, "file_name");
    }

    // A missing user item counts as offline. Online means the user item is connected to an
    // is_online item.
    bool IsOnline(ItemPtr i_user)
    {
        return !i_user.IsNull() && i_user.IsConnected("is_online");
    }

    // A folder the download queue never removes more than.
    constexpr int MAXIMUM_SAVE_LEVELS = 64;
}

// Turns one name into a single path component. Empty input stays empty so that callers can drop
// it, and "." or ".." become "_". Slashes, backslashes, bytes below 0x20 and 0x7F become '_', so
// "a/b\c" gives "a_b_c". All other bytes pass through unchanged, including UTF-8 sequences.
std::string TransferQueueManager::SafePathComponent(const std::string& i_name)
{
    if (i_name.empty())
        return std::string();
    if (i_name == "." || i_name == "..")
        return "_";
    std::string l_safe = i_name;
    for (char& l_char : l_safe)
        if (l_char == '/' || l_char == '\\' || static_cast<unsigned char>(l_char) < 0x20 || l_char == 0x7F)
            l_char = '_';
    return l_safe;
}

// ---------------------------------------------------------------------------
// Finding and adding

Item* TransferQueueManager::GetDownloadEntry(std::string i_user, std::string i_file, std::string i_folder)
{
    // A download is identified by the triple of user, file name and remote folder. The lookup asks
    // for the download_entry item tied to all three.
    ItemSet l_keys;
    l_keys.set.insert(d.GetType("user")->GetItem(i_user));
    l_keys.set.insert(d.GetType("file_name")->GetItem(i_file));
    l_keys.set.insert(d.GetType("remote_folder")->GetItem(i_folder));
    return d.GetItem(l_keys, "download_entry");
}

ItemPtr TransferQueueManager::AddDownload(std::string i_user, std::string i_file, std::string i_folder, qint64 i_size,
                                          int i_subFolderLevel)
{
    // Adding the same triple again returns the existing entry untouched, even when the size or
    // save level given now differ.
    ItemPtr l_existing = GetDownloadEntry(i_user, i_file, i_folder);
    if (!l_existing.IsNull())
        return l_existing;

    ItemPtr l_download = d.GetType("download_entry")->NewItem();
    l_download.Connect(d.GetType("user")->GetItem(i_user));
    l_download.Connect(d.GetType("file_name")->GetItem(i_file));
    l_download.Connect(d.GetType("remote_folder")->GetItem(i_folder));
    l_download.Connect(d.GetType("file_size")->GetItem(static_cast<long long>(i_size)));
    l_download.Connect(d.GetType("subfolder_save_level")->GetItem(i_subFolderLevel));

    // Each new download takes the current counter and stores the counter plus one. A counter of 7
    // gives download_order 7 and leaves "8" behind, so sorting by download_order follows the order
    // of adding. A missing or non-numeric setting starts at 1.
    const long long l_order = SettingNumber("transfer_order_counter", 1);
    l_download.Connect(d.GetType("download_order")->GetItem(l_order));
    SetSetting("transfer_order_counter", ToString(l_order + 1));

    if (gp_server != nullptr)
        gp_server->TrackUser(i_user);

    // A finished file already present under the complete folder marks the download complete
    // without contacting the peer.
    if (DoesDownloadItemCompleteFilenameExist(l_download))
        SetDownloadEntryStatus(l_download, "complete");
    else
    {
        // The peer is only asked right away when the user is online and a messenger exists.
        // Otherwise the entry waits in "queued" for OnUserOnline or PeriodicCheck.
        SetDownloadEntryStatus(l_download, "queued");
        if (IsOnline(l_download.HasItem("user")) && peerMessenger != nullptr)
        {
            peerMessenger->QueueDownload(i_user, i_folder + "\\" + i_file);
            RequestDownloadPlaceInLine(l_download);
        }
    }
    return l_download;
}

// ---------------------------------------------------------------------------
// Status and teardown

void TransferQueueManager::SetDownloadEntryStatus(ItemPtr i_download, std::string i_status)
{
    // Whether a status is active comes from its connection to is_active, which the constructor
    // gives only to "downloading". Only a change from an active status to an inactive one, such as
    // downloading to queued, tears down the worker, file, socket and progress items. Changes
    // between inactive statuses, or into an active one, tear down nothing.
    ItemPtr l_oldStatus = i_download.HasItem("download_entry_status");
    const bool l_wasActive = !l_oldStatus.IsNull() && l_oldStatus.IsConnected("is_active");
    SetTransferStatus(i_download, "download_entry_status", i_status);
    // SetTransferStatus has just connected a status item, so this lookup finds one.
    const bool l_isActive = i_download.HasItem("download_entry_status").IsConnected("is_active");
    if (l_wasActive && !l_isActive)
        DisposeOfTransfer(i_download, true);
}

// Disposal must come before Remove, because DisposeOfTransfer finds the worker, file and socket
// through the entry's connections.
void TransferQueueManager::RemoveDownload(ItemPtr i_download)
{
    DisposeOfTransfer(i_download, true);
    i_download.Remove();
}


// ---------------------------------------------------------------------------
// Where the files live

QString TransferQueueManager::GetDownloadBaseFolder(bool i_complete)
{
    // A stored "C:\Downloads\" becomes "C:/Downloads" after the replace and cleanPath, then gains
    // "/complete" or "/downloading". Finished and partial files therefore live in separate trees.
    QString l_base = QString::fromUtf8(GetSetting("download_folder"));
    // A stored Windows-style value still names a folder here.
    l_base.replace('\\', '/');
    l_base = QDir::cleanPath(l_base);
    return l_base + (i_complete ? "/complete" : "/downloading");
}

// Keeps the last (save level + 1) levels of the remote folder, with the level clamped to 0..64.
// With level 1, the loop takes a name twice, stepping to the parent folder after each, so two
// names at most reach the target path.
std::vector<std::string> TransferQueueManager::GetDownloadSubFolders(ItemPtr i_download)
{
    std::vector<std::string> l_names;
    std::string l_remote = ValueOf(i_download, "remote_folder");
    // Without a remote folder the file goes straight into the base folder.
    if (l_remote.empty())
        return l_names;
    const int l_levels = static_cast<int>(std::clamp<qint64>(ItemNumber(i_download, "subfolder_save_level", 0), 0, MAXIMUM_SAVE_LEVELS))
                         + 1;
    for (int l_level = 0; l_level < l_levels; ++l_level)
    {
        l_names.push_back(GetFileName(l_remote));
        l_remote = GetParentFolder(l_remote);
    }
    // The names were gathered innermost first; reversing puts the outermost folder first for
    // joining.
    std::reverse(l_names.begin(), l_names.end());
    std::vector<std::string> l_safe;
    for (const std::string& l_name : l_names)
    {
        const std::string l_component = SafePathComponent(l_name);
        // Empty names are left out, so the joined path gains no empty component.
        if (!l_component.empty())
            l_safe.push_back(l_component);
    }
    return l_safe;
}

QString TransferQueueManager::GetDownloadTargetFolder(ItemPtr i_download, bool i_complete)
{
    QString l_folder = GetDownloadBaseFolder(i_complete);
    for (const std::string& l_name : GetDownloadSubFolders(i_download))
        l_folder += "/" + QString::fromUtf8(l_name);
    return l_folder;
}

QString TransferQueueManager::GetDownloadTargetPath(ItemPtr i_download, bool i_complete)
{
    // An empty file name would leave a path ending in "/". IsContainedTargetPath rejects that
    // case.
    return GetDownloadTargetFolder(i_download, i_complete) + "/"
           + QString::fromUtf8(SafePathComponent(ValueOf(i_download, "file_name")));
}

bool TransferQueueManager::IsContainedTargetPath(ItemPtr i_download, bool i_complete)
{
    // The comparison is against the base plus a trailing "/", so a path under ".../downloadingX"
    // does not pass as being under ".../downloading". The path must also be longer than that
    // prefix and have a non-empty file name after sanitising.
    const QString l_base = GetDownloadBaseFolder(i_complete) + "/";
    const QString l_path = QDir::cleanPath(GetDownloadTargetPath(i_download, i_complete));
    return !SafePathComponent(ValueOf(i_download, "file_name")).empty() && l_path.startsWith(l_base)
           && l_path.size() > l_base.size();
}

bool TransferQueueManager::DoesDownloadItemCompleteFilenameExist(ItemPtr l_downloadItem)
{
    // Only existence is tested; a file of the wrong size still counts as complete.
    return QFileInfo::exists(GetDownloadTargetPath(l_downloadItem, true));
}

void TransferQueueManager::RemoveDownloadDownloadingFolderIfAppropriate(ItemPtr i_download)
{
    ItemPtr l_complete = d.GetType("download_entry_status")->HasItem("complete");
    ItemSet l_sameFolder = i_download.HasItem("remote_folder").GetItems("download_entry");
    ItemSet l_unfinished = l_complete.IsNull() ? ItemSet() : l_sameFolder.NotConnected(l_complete);
    if (!l_unfinished.empty())
        return;
    // Only the folders that the remote folder added below the downloading folder;
    // the downloading folder itself and everything above it stay.
    QDir l_base(GetDownloadBaseFolder(false));
    // Walks upward from the deepest target folder, removing at most as many folders as
    // GetDownloadSubFolders added. The walk stops at the base folder or at the first rmdir that
    // fails, as it does for a folder that still holds files. For "Rock/Album" it tries
    // ".../downloading/Rock/Album" and then ".../downloading/Rock".
    QString l_folder = GetDownloadTargetFolder(i_download, false);
    const std::size_t l_added = GetDownloadSubFolders(i_download).size();
    for (std::size_t l_level = 0; l_level < l_added; ++l_level)
    {
        if (QDir::cleanPath(l_folder) == QDir::cleanPath(l_base.path()))
            break;
        if (!QDir().rmdir(l_folder))
            break;
        l_folder = QFileInfo(l_folder).path();
    }
}

// ---------------------------------------------------------------------------
// Asking peers

void TransferQueueManager::QueueDownloadIfUserOnline(ItemPtr i_download)
{
    // The status itself is never changed here. A "local error" is never re-queued, an online user
    // is asked to queue again, and an offline user is only logged.
    const std::string l_path = PeerPath(i_download);
    const std::string l_status = StatusOf(i_download, "download_entry_status");
    ItemPtr l_user = i_download.HasItem("user");
    const std::string l_userName = l_user.IsNull() ? std::string() : l_user->GetValue();
    if (l_status == "local error")
        LogQueue(1, QString("Download status %1, not re-queueing %2").arg(Latin1(l_status), Latin1(l_path)));
    else if (IsOnline(l_user))
    {
        LogQueue(1, QString("User %1 appears to still be online, re-queueing %2").arg(Latin1(l_userName), Latin1(l_path)));
        if (peerMessenger != nullptr)
            peerMessenger->QueueDownload(l_userName, l_path);
    }
    else
        LogQueue(1, QString("User %1 offline, not re-queueing %2").arg(Latin1(l_userName), Latin1(l_path)));
}

bool TransferQueueManager::IsActivelyDownloadingFromUser(std::string i_user)
{
    // Returns true when any of the user's download entries is connected to the "downloading"
    // status item. A missing status item or user means nothing is downloading.
    ItemPtr l_downloading = d.GetType("download_entry_status")->HasItem("downloading");
    ItemPtr l_user = d.GetType("user")->HasItem(i_user);
    if (l_downloading.IsNull() || l_user.IsNull())
        return false;
    return !l_user.GetItems("download_entry").Connected(l_downloading).empty();
}

void TransferQueueManager::RequestDownloadPlaceInLine(ItemPtr i_download)
{
    ItemPtr l_user = i_download.HasItem("user");
    // Only a missing user stops the request; whether the peer is online is left to the callers.
    if (l_user.IsNull())
        return;
    MemStream l_message;
    l_message.Write(51u);
    l_message.Write(PeerPath(i_download));
    LogQueue(1, QString("Requesting place in line for download of %1 from %2")
                    .arg(Latin1(ValueOf(i_download, "file_name")), Latin1(l_user->GetValue())));
    if (peerMessenger != nullptr)
        peerMessenger->SendMessage(l_user->GetValue(), l_message);
}

void TransferQueueManager::RequestUserDownloadsPlaceInLine(std::string i_user)
{
    // Only downloads of this user that are in "queued" are asked about.
    ItemPtr l_user = d.GetType("user")->HasItem(i_user);
    ItemPtr l_queued = d.GetType("download_entry_status")->HasItem("queued");
    if (l_user.IsNull() || l_queued.IsNull())
        return;
    for (Item* lp_download : l_user.GetItems("download_entry").Connected(l_queued))
        RequestDownloadPlaceInLine(lp_download);
}

void TransferQueueManager::OnUserOnline(Item* ip_user)
{
    // Runs when a user newly becomes connected to is_online, through the path handler set up in
    // the constructor. Downloads are handled in download_order. Complete and denied downloads are
    // skipped. Ones whose file already exists are marked complete, and the rest are queued with
    // the peer and asked for their place in line.
    ItemPtr l_user(ip_user);
    ItemSet l_downloads = l_user.GetItems("download_entry");
    if (!l_downloads.empty())
        LogQueue(1, QString("User %1 went online, processing pending downloads").arg(Latin1(l_user->GetValue())));
    for (Item* lp_download : l_downloads.SortNumericBy("download_order", true))
    {
        ItemPtr l_download(lp_download);
        const std::string l_status = StatusOf(l_download, "download_entry_status");
        if (l_status == "complete" || l_status == "denied")
            continue;
        if (DoesDownloadItemCompleteFilenameExist(l_download))
            SetDownloadEntryStatus(l_download, "complete");
        else
        {
            if (peerMessenger != nullptr)
                peerMessenger->QueueDownload(l_user->GetValue(), PeerPath(l_download));
            RequestDownloadPlaceInLine(l_download);
            LogQueue(2, QString("Queueing %1").arg(Latin1(ValueOf(l_download, "file_name"))));
        }
    }
    // After the downloads, StartNewUploads gets a chance to run for the changed situation.
    StartNewUploads();
}

void TransferQueueManager::PeriodicCheck()
{
    // Runs on the five-minute timer and does nothing while any download is "downloading".
    // Otherwise every aborted or queued download whose user is online is re-queued in
    // download_order. For example, with three queued downloads and only one user online, only that
    // user's downloads are asked again.
    Type* lp_status = d.GetType("download_entry_status");
    ItemPtr l_downloading = lp_status->HasItem("downloading");
    if (!l_downloading.IsNull() && !l_downloading.GetItems("download_entry").empty())
        return;
    ItemSet l_candidates;
    for (const char* lp_name : {"aborted", "queued"})
    {
        ItemPtr l_item = lp_status->HasItem(lp_name);
        if (!l_item.IsNull())
            l_candidates.Add(l_item.GetItems("download_entry"));
    }
    ItemSet l_online;
    for (Item* lp_download : l_candidates)
        if (IsOnline(ItemPtr(lp_download).HasItem("user")))
            l_online.set.insert(lp_download);
    if (l_online.empty())
        return;
    LogQueue(1, "Not currently downloading anything, re-queueing inactive downloads");
    for (Item* lp_download : l_online.SortNumericBy("download_order", true))
        QueueDownloadIfUserOnline(lp_download);
}

void TransferQueueManager::OnUploadFailedNotification(std::string i_user, std::string i_file)
{
    LogQueue(1, QString("Received peer notification from %1 that upload of %2 failed").arg(Latin1(i_user), Latin1(i_file)));
    // The peer's path is split into file and folder to find the entry. An unknown download is only
    // logged.
    ItemPtr l_download = GetDownloadEntry(i_user, GetFileName(i_file), GetFolder(i_file));
    if (l_download.IsNull())
    {
        LogQueue(2, "Download not found.");
        return;
    }
    LogQueue(2, "Download found!");
    // A failed upload leaves the status as it was; the download is only offered to the peer again.
    QueueDownloadIfUserOnline(l_download);
}

void TransferQueueManager::OnUploadDeniedNotification(std::string i_user, std::string i_file, std::string i_reason)
{
    LogQueue(1, QString("Received peer notification from %1 that upload of %2 was denied, reason: %3")
                    .arg(Latin1(i_user), Latin1(i_file), Latin1(i_reason)));
    ItemPtr l_download = GetDownloadEntry(i_user, GetFileName(i_file), GetFolder(i_file));
    if (l_download.IsNull())
    {
        LogQueue(2, "Download not found.");
        return;
    }
    // A peer's refusal cannot take back a file that is already here.
    if (ValueOf(l_download, "download_entry_status") == "complete")
    {
        LogQueue(2, "Download found, already complete, ignoring the denial.");
        return;
    }
    LogQueue(2, "Download found, marking as denied.");
    // The reason first: whoever follows the status reads it when the status changes.
    l_download.Connect(d.GetType("denial_reason")->GetItem(i_reason));
    SetDownloadEntryStatus(l_download, "denied");
}

void TransferQueueManager::OnDownloadPlaceInLine(std::string i_user, std::string i_file, int i_place)
{
    // Reports about downloads that are not in the list are ignored.
    ItemPtr l_download = GetDownloadEntry(i_user, GetFileName(i_file), GetFolder(i_file));
    if (!l_download.IsNull())
        l_download.Connect(d.GetType("place_in_line")->GetItem(i_place));
}
