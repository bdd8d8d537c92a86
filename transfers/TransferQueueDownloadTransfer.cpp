// A download's bytes: the peer's offer, its file connection, the worker that
// receives the file, and what becomes of the download when the worker ends.

#include "transfers/TransferQueueManager.h"

#include "transfers/TransferQueueHelpers.h"

#include "transfers/DownloadThread.h"

#include "data/Log.h"
#include "peer/PeerMessenger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QtEndian>

using namespace TransferQueueHelpers;

namespace
{


    // Closes a socket that no download takes, and leaves its deletion to the event loop rather
    // than doing it at once.
    void Discard(QTcpSocket* ip_socket)
    {
        ip_socket->close();
        ip_socket->deleteLater();
    }
}

// Only offers with direction 1, where a peer offers to send us a file, are handled; others are
// only logged. The offer is denied if no entry matches the file's name and folder, or if the match
// is complete. Otherwise the request number is tied to that download and the offer is accepted.
void TransferQueueManager::OnFileTransferRequest(std::string i_user, int i_direction, uint i_req, std::string i_file, qint64)
{
    if (i_direction != 1)
    {
        LogQueue(1, QString("Received download request from %1 for file %2, currently not processing").arg(Latin1(i_user), Latin1(i_file)));
        return;
    }
    LogQueue(1, QString("Received upload request from %1 for file %2, req %3").arg(Latin1(i_user), Latin1(i_file), QString::number(i_req)));

    ItemPtr l_download = GetDownloadEntry(i_user, GetFileName(i_file), GetFolder(i_file));
    if (l_download.IsNull())
    {
        LogQueue(2, "Denied, Cancelled");
        if (peerMessenger != nullptr)
            peerMessenger->DenyTransferRequest(i_user, i_req, "Cancelled");
        return;
    }
    ItemPtr l_status = l_download.HasItem("download_entry_status");
    if (!l_status.IsNull() && l_status->GetValue() == "complete")
    {
        LogQueue(2, "Denied, Complete");
        if (peerMessenger != nullptr)
            peerMessenger->DenyTransferRequest(i_user, i_req, "Complete");
        return;
    }

    // The latest offer owns its number: a file connection that carries it is for
    // this download, not for an older one of the same user.
    ItemPtr l_number = d.GetType("remote_transfer_req")->GetItem(i_req);
    ItemPtr l_user = l_download.HasItem("user");
    // For example, if an older download of this user holds number 7 and a new offer arrives with
    // 7, the older download loses it. A later file connection carrying 7 then finds exactly one
    // match.
    for (Item* lp_other : d.GetItems(l_user, l_number, "download_entry"))
        if (lp_other != l_download.mp_item)
            ItemPtr(lp_other).Disconnect(l_number);
    l_download.Connect(l_number);

    // A download still marked downloading is set to aborted before the offer is accepted, so the
    // downloading check in OnFileConnection does not refuse the new link.
    if (!l_status.IsNull() && l_status->GetValue() == "downloading")
    {
        LogQueue(2, "Transfer is already downloading, cancelling...");
        SetDownloadEntryStatus(l_download, "aborted");
    }
    if (peerMessenger != nullptr)
        peerMessenger->AcceptTransferRequest(i_user, i_req, false, 0);
    LogQueue(2, "Accepted");
}

// Returns true if this user has a download that holds a request number and is neither complete nor
// downloading.
bool TransferQueueManager::AwaitsFileLink(const std::string& i_user)
{
    ItemPtr l_user = d.GetType("user")->HasItem(i_user);
    for (Item* lp_download : l_user.GetItems("download_entry"))
    {
        ItemPtr l_download(lp_download);
        if (l_download.HasItem("remote_transfer_req").IsNull())
            continue;
        const std::string l_status = l_download.HasItem("download_entry_status").AsString();
        if (l_status != "complete" && l_status != "downloading")
            return true;
    }
    return false;
}

// Only other entries are compared, never the given download itself. With no downloading status
// item at all, no partial file can be in use.
bool TransferQueueManager::IsPartialFileInUse(ItemPtr i_download, const QString& i_path)
{
    ItemPtr l_downloading = d.GetType("download_entry_status")->HasItem("downloading");
    if (l_downloading.IsNull())
        return false;
    for (Item* lp_other : l_downloading.GetItems("download_entry"))
        if (lp_other != i_download.mp_item && GetDownloadTargetPath(lp_other, false) == i_path)
            return true;
    return false;
}

// Takes a file connection the peer opened for i_requestID and, if no check refuses it, starts a
// DownloadThread on it. Each refusal closes the socket; only the path and open failures also mark
// the download local error.
void TransferQueueManager::OnFileConnection(std::string i_user, QTcpSocket* ip_socket, uint i_requestID)
{
    LogQueue(1, QString("File connection created by user %1 for req %2").arg(Latin1(i_user), QString::number(i_requestID)));

    ItemPtr l_user = d.GetType("user")->HasItem(i_user);
    ItemPtr l_number = d.GetType("remote_transfer_req")->HasItem(i_requestID);
    // With an unknown user or number there can be no match, so the lookup is skipped.
    ItemSet l_matches = l_user.IsNull() || l_number.IsNull() ? ItemSet() : d.GetItems(l_user, l_number, "download_entry");
    if (l_matches.empty())
    {
        Discard(ip_socket);
        LogQueue(2, "Download not found, aborting");
        return;
    }
    // If two downloads still share the number, the bytes could belong to either, so neither gets
    // them.
    if (l_matches.size() > 1)
    {
        Discard(ip_socket);
        LogQueue(2, "More than one download has this request number, aborting");
        return;
    }
    ItemPtr l_download = *l_matches.begin();
    ItemPtr l_status = l_download.HasItem("download_entry_status");

    // The number of a finished transfer stays on its download; a link that carries
    // it again must not reopen the download, nor leave a partial file behind.
    if (!l_status.IsNull() && l_status->GetValue() == "complete")
    {
        Discard(ip_socket);
        LogQueue(2, "Download already complete, closing the connection");
        return;
    }

    // One writer per partial file: a second link for a running download, or for
    // the same file of another user, would interleave bytes from two offsets.
    const QString l_partialPath = GetDownloadTargetPath(l_download, false);
    if ((!l_status.IsNull() && l_status->GetValue() == "downloading") || IsPartialFileInUse(l_download, l_partialPath))
    {
        Discard(ip_socket);
        LogQueue(2, "Partial file already being written, aborting");
        return;
    }
    // Both the partial path and the final path must lie inside the download folder before anything
    // is created on disk.
    if (!IsContainedTargetPath(l_download, false) || !IsContainedTargetPath(l_download, true))
    {
        SetDownloadEntryStatus(l_download, "local error");
        Discard(ip_socket);
        LogQueue(2, QString("Target path %1 lies outside the download folder, aborting").arg(l_partialPath));
        return;
    }

    QDir().mkpath(GetDownloadTargetFolder(l_download, false));
    auto lp_file = std::make_unique<QFile>(l_partialPath);
    // Append mode keeps the bytes from earlier attempts, so pos() below is the partial file's
    // current length.
    if (!lp_file->open(QIODevice::WriteOnly | QIODevice::Append))
    {
        SetDownloadEntryStatus(l_download, "local error");
        Discard(ip_socket);
        LogQueue(2, "Could not open file, aborting");
        return;
    }

    const qint64 l_offset = lp_file->pos();
    // The peer is told where to resume as 8 little-endian bytes. A 40000-byte partial file sends
    // 40000, and the thread then expects file_size minus 40000 more bytes.
    const qint64 l_wireOffset = qToLittleEndian<qint64>(l_offset);
    ip_socket->write(reinterpret_cast<const char*>(&l_wireOffset), sizeof l_wireOffset);
    ip_socket->flush();

    ItemPtr l_position = NewInt64("write_position", l_offset);
    ItemPtr l_receipt = NewTime("last_receipt_time", CurrentTime());
    ItemPtr l_rate = NewInt32("bytes_per_second", 0);

    // The raw pointer is taken before the unique_ptr is moved away, so the worker can still reach
    // the file.
    QFile* lp_rawFile = lp_file.get();
    l_download.Connect(RegisterSocket("download_socket", ip_socket));
    l_download.Connect(RegisterFile("download_file", std::move(lp_file)));
    l_download.Connect(l_position);
    SetDownloadEntryStatus(l_download, "downloading");
    l_download.Connect(l_receipt);
    l_download.Connect(l_rate);

    // A missing file_size reads as 0. With a non-zero offset the thread then fails at once; with a
    // zero offset it completes without reading any bytes.
    const qint64 l_fileSize = ItemNumber(l_download, "file_size", 0);

    // All existing connections on the socket are dropped, so no slot on this thread reacts to data
    // the worker is now reading.
    QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
    DownloadThread* lp_thread = new DownloadThread(ip_socket, lp_rawFile, l_fileSize, l_offset);
    HandOver(l_download, lp_thread, ip_socket, true);
    // These signals come from the worker thread. EntryOfSender in each slot finds the download by
    // its thread.
    connect(lp_thread, &DownloadThread::DownloadError, this, &TransferQueueManager::OnDownloadError);
    connect(lp_thread, &DownloadThread::DownloadProgress, this, &TransferQueueManager::OnDownloadProgress);
    connect(lp_thread, &DownloadThread::DownloadComplete, this, &TransferQueueManager::OnDownloadComplete);
    lp_thread->start(QThread::InheritPriority);

    LogQueue(2, "Downloading");
}

void TransferQueueManager::OnDownloadProgress(qint64 i_offset, int i_bytesPerSecond)
{
    ItemPtr l_download = StoreProgress(true, i_offset, i_bytesPerSecond);
    if (!l_download.IsNull())
        emit DownloadProgressed(l_download);
}

void TransferQueueManager::OnDownloadComplete()
{
    // Finds the download whose download_thread item belongs to the emitting worker; a signal from
    // an unknown sender is ignored.
    ItemPtr l_download = EntryOfSender("download_thread", "download_entry");
    if (l_download.IsNull())
        return;
    auto l_it = m_downloadThreads.find(l_download.HasItem("download_thread")->GetValue());
    if (l_it != m_downloadThreads.end())
        l_it->second->wait();

    const QString l_from = GetDownloadTargetPath(l_download, false);
    const QString l_to = GetDownloadTargetPath(l_download, true);
    QDir().mkpath(GetDownloadTargetFolder(l_download, true));
    // rename never replaces a file already there; the partial file then stays.
    if (!IsContainedTargetPath(l_download, true) || !QFile::rename(l_from, l_to))
    {
        LogQueue(2, QString("Could not move %1 to %2").arg(l_from, l_to));
        SetDownloadEntryStatus(l_download, "local error");
        return;
    }
    SetDownloadEntryStatus(l_download, "complete");
    // The download is marked complete, and its downloading folder considered for removal, only
    // after a successful move.
    RemoveDownloadDownloadingFolderIfAppropriate(l_download);
}

void TransferQueueManager::OnDownloadError()
{
    // Any failure of the worker, including an exit signal, leaves the download aborted. The
    // partial file keeps its bytes for the next append.
    ItemPtr l_download = EntryOfSender("download_thread", "download_entry");
    if (!l_download.IsNull())
        SetDownloadEntryStatus(l_download, "aborted");
}
