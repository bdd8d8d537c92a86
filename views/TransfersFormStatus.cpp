// The life of the transfers rows: status texts and colours, the summaries of the
// folder and user rows, progress bars, time left and speed, clearing of finished
// uploads and opening a download.

#include "views/TransfersForm.h"

#include "ui_TransfersForm.h"

#include "server/Settings.h"
#include "transfers/TransferQueueManager.h"
#include "views/TransferProgressText.h"

#include <QDesktopServices>
#include <QTreeWidget>
#include <QUrl>

namespace
{
    // Index 0 holds the user-row type and index 1 the folder-row type; IsParentRow reads exactly
    // these two.
    const char* const s_downloadParents[] = {"download_list_user_node", "download_list_folder_node"};
    const char* const s_uploadParents[] = {"upload_list_user_node", "upload_list_folder_node"};

    // The row's address is the key, so a row counts as a parent only while one of the two node
    // types still holds an item for that pointer.
    bool IsParentRow(const char* const* ip_types, QTreeWidgetItem* ip_row)
    {
        const Value l_address(ip_row);
        return !d.GetType(ip_types[0])->HasItem(l_address).IsNull() || !d.GetType(ip_types[1])->HasItem(l_address).IsNull();
    }

    // A row that is in no tree counts as collapsed.
    bool IsCollapsed(QTreeWidgetItem* ip_row)
    {
        return ip_row->treeWidget() == nullptr || !ip_row->isExpanded();
    }

    QString StatusText(const std::string& i_status)
    {
        // Each byte of the status becomes one character, so ASCII status words come through
        // unchanged.
        return QString::fromLatin1(i_status.c_str());
    }

    // Anything that is not a whole number after trimming yields 0; for example " 2048 " gives
    // 2048, while "12kb" or an empty value gives 0, so a missing size adds no bytes.
    long long NumberOf(ItemPtr i_item)
    {
        bool l_ok = false;
        const long long l_number = QByteArray(i_item.AsCStr()).trimmed().toLongLong(&l_ok);
        return l_ok ? l_number : 0;
    }
}

void TransfersForm::SetItemColorByStatus(QTreeWidgetItem* ip_row, QString i_status)
{
    QColor l_colour(0, 0, 0);
    // Matching is exact and case-sensitive: "Complete" or any status not listed stays black.
    if (i_status == "complete")
        l_colour = QColor(0, 100, 0);
    else if (i_status == "downloading" || i_status == "uploading" || i_status == "connecting")
        l_colour = QColor(0, 0, 255);
    else if (i_status == "queued")
        l_colour = QColor(51, 102, 255);
    else if (i_status == "denied" || i_status == "aborted" || i_status == "local error")
        l_colour = QColor(255, 10, 71);
    // Every column of the tree, filled or not: a text written later keeps the colour.
    const int l_columns = ip_row->treeWidget() != nullptr ? ip_row->treeWidget()->columnCount() : ip_row->columnCount();
    // A row outside any tree falls back to its own column count.
    const QBrush l_brush(l_colour);
    for (int l_column = 0; l_column < l_columns; ++l_column)
        ip_row->setForeground(l_column, l_brush);
}

// The full walks over a set of entries, for callers that hold a set rather than a row.

TransferRowSums::Sums TransfersForm::WalkSums(ItemSet& i_entries, bool i_download)
{
    TransferRowSums::Sums l_sums;
    const char* lp_statusType = i_download ? "download_entry_status" : "upload_entry_status";
    for (Item* lp_entry : i_entries)
    {
        ItemPtr l_entry(lp_entry);
        // Each entry adds its share once, built by EntryShare from its stored status, the same
        // share the per-row sums receive.
        TransferRowSums::Count(l_sums, EntryShare(l_entry, l_entry.HasItem(lp_statusType).AsString(), i_download), 1);
    }
    return l_sums;
}

std::string TransfersForm::GetDownloadEntriesAggregateStatus(ItemSet& i_entries)
{
    // "downloading" is passed as the active status word; the upload variant passes "uploading".
    return TransferRowSums::AggregateStatus(WalkSums(i_entries, true), "downloading");
}

std::string TransfersForm::GetUploadEntriesAggregateStatus(ItemSet& i_entries)
{
    return TransferRowSums::AggregateStatus(WalkSums(i_entries, false), "uploading");
}

void TransfersForm::GetDownloadsProgressStats(ItemSet& i_entries, long long& o_done, long long& o_remaining, long long& o_total)
{
    // All three outputs come from one walk over the set.
    const TransferRowSums::Sums l_sums = WalkSums(i_entries, true);
    o_done = l_sums.m_done;
    o_remaining = l_sums.m_remaining;
    o_total = l_sums.m_total;
}

void TransfersForm::GetUploadsProgressStats(ItemSet& i_entries, long long& o_done, long long& o_remaining, long long& o_total)
{
    const TransferRowSums::Sums l_sums = WalkSums(i_entries, false);
    o_done = l_sums.m_done;
    o_remaining = l_sums.m_remaining;
    o_total = l_sums.m_total;
}

// ---------------------------------------------------------------------------
// Status

void TransfersForm::ShowStatus(QTreeWidgetItem* ip_row, ItemPtr i_entry, const std::string& i_status, bool i_download)
{
    // The sums are updated before the parents are redrawn, so AggregateOf below already sees the
    // new status.
    SumsOf(i_download).UpdateEntry(ip_row, EntryShare(i_entry, i_status, i_download));
    SetItemColorByStatus(ip_row, StatusText(i_status));
    if (i_download && i_status == "complete")
    {
        emit DownloadComplete(i_entry);
        // A bar in the cell keeps its last text and value.
        ip_row->setText(4, QString());
    }
    // Every status change of a download clears column 8, not only completion.
    if (i_download)
        ip_row->setText(8, QString());
    // A denied entry shows its stored reason, lowercased, instead of the word "denied".
    if (i_status == "denied")
        ip_row->setText(3, QString::fromLatin1(i_entry.HasItem("denial_reason").AsCStr()).toLower());
    else
        ip_row->setText(3, StatusText(i_status).toLower());

    // Visits the folder row and then the user row; a row with no parent or no grandparent skips
    // the missing level.
    for (QTreeWidgetItem* lp_parent : {ip_row->parent(), ip_row->parent() == nullptr ? nullptr : ip_row->parent()->parent()})
    {
        if (lp_parent == nullptr)
            continue;
        const QString l_aggregate = StatusText(AggregateOf(lp_parent, i_download));
        // An expanded parent keeps column 3 blank, as ClearParentRow left it, but its colour is
        // always updated.
        if (IsCollapsed(lp_parent))
            lp_parent->setText(3, l_aggregate);
        SetItemColorByStatus(lp_parent, l_aggregate);
    }
}

void TransfersForm::OnDownloadEntryStatusChange(ConnectionInfo& i_info)
{
    // mp_item1 holds the entry and mp_item2 the new status; an entry that has no row is ignored.
    ItemPtr l_entry(i_info.mp_item1);
    if (QTreeWidgetItem* lp_row = GetDownloadRow(l_entry))
        ShowStatus(lp_row, l_entry, i_info.mp_item2->GetValue(), true);
}

void TransfersForm::OnUploadEntryStatusChange(ConnectionInfo& i_info)
{
    ItemPtr l_entry(i_info.mp_item1);
    if (QTreeWidgetItem* lp_row = GetUploadRow(l_entry))
        ShowStatus(lp_row, l_entry, i_info.mp_item2->GetValue(), false);
}

// ---------------------------------------------------------------------------
// Summaries of the parent rows

TransferRowSums::Share TransfersForm::EntryShare(ItemPtr i_entry, const std::string& i_status, bool i_download)
{
    TransferRowSums::Share l_share;
    // Statuses are sorted into categories, with the active word counted as active for this
    // direction.
    l_share.m_status = TransferRowSums::StatusOf(i_status, i_download ? "downloading" : "uploading");
    // Denied entries and those of the other statuses add no bytes.
    if (l_share.m_status == TransferRowSums::Denied || l_share.m_status == TransferRowSums::Other)
        return l_share;
    // A download's size is its own file size, an upload's is the size of its shared file; either
    // gives 0 when missing or unreadable.
    l_share.m_size = i_download ? NumberOf(i_entry.HasItem("file_size"))
                                : NumberOf(i_entry.HasItem("shared_file").HasItem("shared_file_size"));
    // A complete entry never asks the queue for a position; only unfinished entries carry one.
    if (l_share.m_status != TransferRowSums::Complete)
        l_share.m_position = transferQueueManager->GetWritePosition(i_entry);
    return l_share;
}

void TransfersForm::RenewShare(ItemPtr i_entry, bool i_download)
{
    // Uses the stored status rather than a passed one, so size and position changes can refresh a
    // share without a status event.
    if (QTreeWidgetItem* lp_row = i_download ? GetDownloadRow(i_entry) : GetUploadRow(i_entry))
    {
        const std::string l_status = i_entry.HasItem(i_download ? "download_entry_status" : "upload_entry_status").AsString();
        SumsOf(i_download).UpdateEntry(lp_row, EntryShare(i_entry, l_status, i_download));
    }
}

std::string TransfersForm::AggregateOf(QTreeWidgetItem* ip_parentRow, bool i_download) const
{
    // Reads the cached sums of the parent row; no entries are walked.
    return TransferRowSums::AggregateStatus((i_download ? m_downloadSums : m_uploadSums).Of(ip_parentRow),
                                            i_download ? "downloading" : "uploading");
}

void TransfersForm::OnDownloadCountChanged(ConnectionInfo& i_info)
{
    RenewShare(i_info.mp_item1, true);
}

void TransfersForm::OnUploadCountChanged(ConnectionInfo& i_info)
{
    RenewShare(i_info.mp_item1, false);
}

void TransfersForm::OnSharedFileSizeChanged(ConnectionInfo& i_info)
{
    // Each upload of the shared file takes its size from that file, so every one of them is
    // renewed.
    for (Item* lp_upload : ItemPtr(i_info.mp_item1).GetItems("upload_entry"))
        RenewShare(lp_upload, false);
}

// ---------------------------------------------------------------------------
// Progress

void TransfersForm::ShowProgress(QTreeWidgetItem* ip_row, long long i_done, long long i_total, long long i_remaining,
                                 int i_bytesPerSecond)
{
    using namespace TransferProgressText;
    // Column 5 gets the time left computed from the remaining bytes and the given speed; the bar
    // holds the progress text and percent.
    const double l_percent = Percent(i_done, i_total);
    ip_row->setText(5, TimeLeftText(SecondsLeft(i_remaining, i_bytesPerSecond)));

    BarsOf(ip_row->treeWidget()).Show(ip_row, ProgressText(i_done, l_percent), BarValue(l_percent));
}

void TransfersForm::OnDownloadProgress(ItemPtr i_download)
{
    ReportProgress(GetDownloadRow(i_download), i_download, NumberOf(i_download.HasItem("file_size")), true);
}

void TransfersForm::OnUploadProgress(ItemPtr i_upload)
{
    ReportProgress(GetUploadRow(i_upload), i_upload, NumberOf(i_upload.HasItem("shared_file").HasItem("shared_file_size")), false);
}

void TransfersForm::ReportProgress(QTreeWidgetItem* ip_row, ItemPtr i_entry, long long i_size, bool i_download)
{
    // Only entry rows that have both a folder and a user row above them are reported.
    if (ip_row == nullptr || ip_row->parent() == nullptr || ip_row->parent()->parent() == nullptr)
        return;
    QTreeWidgetItem* lp_folderRow = ip_row->parent();
    QTreeWidgetItem* lp_userRow = lp_folderRow->parent();
    // Renewed before reading the parent sums, so the folder and user bars include this progress.
    RenewShare(i_entry, i_download);

    const long long l_position = transferQueueManager->GetWritePosition(i_entry);
    const int l_speed = transferQueueManager->GetBytesPerSecond(i_entry);
    // For example, a 1000-byte file at position 250 shows 250 done and 750 remaining.
    ShowProgress(ip_row, l_position, i_size, i_size - l_position, l_speed);

    // The speed goes into the topmost collapsed row.
    const QString l_speedText = TransferProgressText::SpeedText(l_speed);
    // Only this entry's speed is written, not a sum; when both parents are expanded, the entry row
    // shows it.
    if (IsCollapsed(lp_userRow))
        lp_userRow->setText(6, l_speedText);
    else if (IsCollapsed(lp_folderRow))
        lp_folderRow->setText(6, l_speedText);
    else
        ip_row->setText(6, l_speedText);

    const TransferRowSums& l_sums = SumsOf(i_download);
    // A user row with two or more folders gets its own bar; with one expanded folder, the folder
    // bar already shows the same bytes.
    if (IsCollapsed(lp_userRow) || lp_userRow->childCount() >= 2)
    {
        const TransferRowSums::Sums& l_user = l_sums.Of(lp_userRow);
        // A user total of 0 returns early and also skips the folder row.
        if (l_user.m_total == 0)
            return;
        ShowProgress(lp_userRow, l_user.m_done, l_user.m_total, l_user.m_remaining, l_speed);
    }
    const TransferRowSums::Sums& l_folder = l_sums.Of(lp_folderRow);
    // A folder with a total of 0 keeps its previous bar.
    if (l_folder.m_total != 0)
        ShowProgress(lp_folderRow, l_folder.m_done, l_folder.m_total, l_folder.m_remaining, l_speed);
}

// ---------------------------------------------------------------------------
// Expanding and collapsing

void TransfersForm::ClearParentRow(QTreeWidget* ip_tree, QTreeWidgetItem* ip_row)
{
    // Status, time left, speed and the bar are cleared because the children now show their own.
    for (int l_column : {3, 5, 6})
        ip_row->setText(l_column, QString());
    BarsOf(ip_tree).Remove(ip_row);
}

void TransfersForm::OnItemExpanded(QTreeWidgetItem* ip_item)
{
    // Both trees' node types are checked, so a parent row of either tree is cleared with its own
    // tree's bars.
    if (IsParentRow(s_downloadParents, ip_item))
        ClearParentRow(ui->downloadsList, ip_item);
    if (IsParentRow(s_uploadParents, ip_item))
        ClearParentRow(ui->uploadsList, ip_item);
}

void TransfersForm::OnItemCollapsed(QTreeWidgetItem* ip_item)
{
    // Only the status comes back on collapse; the time, speed and bar return with the next
    // progress report.
    if (IsParentRow(s_downloadParents, ip_item))
        ip_item->setText(3, StatusText(AggregateOf(ip_item, true)));
    if (IsParentRow(s_uploadParents, ip_item))
        ip_item->setText(3, StatusText(AggregateOf(ip_item, false)));
}

// ---------------------------------------------------------------------------
// Clearing and opening

void TransfersForm::OnClearDownloadsCheckStateChanged(int i_state)
{
    // A partially checked state changes nothing.
    if (i_state == Qt::Checked)
        SetSetting("clear_complete_downloads", "yes");
    else if (i_state == Qt::Unchecked)
        ItemPtr(d.GetType("global")->HasItem("clear_complete_downloads")).Disconnect("global_value");
}

void TransfersForm::OnClearUploadsCheckStateChanged(int i_state)
{
    if (i_state == Qt::Checked)
        SetSetting("clear_complete_aborted_uploads", "yes");
    else if (i_state == Qt::Unchecked)
        ItemPtr(d.GetType("global")->HasItem("clear_complete_aborted_uploads")).Disconnect("global_value");
}

void TransfersForm::EveryHalfMinute()
{
    const QDateTime l_now = transferQueueManager->CurrentTime();
    // When clearing is off, no upload is examined.
    if (!IsSettingOn("clear_complete_aborted_uploads"))
        return;
    // Removals during the walk stay allocated until it ends.
    Data::NotificationScope l_scope(d);
    // Iterates a copy of the set, so RemoveUpload cannot disturb the loop.
    const ItemSet l_uploads = d.GetType("upload_entry")->GetItems();
    for (Item* lp_upload : l_uploads)
    {
        ItemPtr l_upload(lp_upload);
        // Queued uploads and those already being removed are never cleared.
        if (lp_upload->IsRemovalUnderway() || l_upload.HasItem("upload_entry_status").AsString() == "queued")
            continue;
        ItemPtr l_changed = l_upload.HasItem("last_status_change_time");
        const bool l_hasReceipt = !l_upload.HasItem("last_receipt_time").IsNull();
        // An upload with neither a status change time nor a receipt time is kept.
        if (l_changed.IsNull() && !l_hasReceipt)
            continue;
        // A missing or unparsable time gives an invalid date, which the receipt time below can
        // replace.
        QDateTime l_lastActivity = QDateTime::fromString(QString::fromLatin1(l_changed.AsCStr()), Qt::TextDate);
        if (l_hasReceipt)
        {
            const QDateTime l_receipt = transferQueueManager->GetLastReceiptTime(l_upload);
            // The later of the two times counts as the last activity.
            if (l_receipt.isValid() && (!l_lastActivity.isValid() || l_lastActivity < l_receipt))
                l_lastActivity = l_receipt;
        }
        // The threshold is five minutes: 299999 ms since the last activity keeps the upload,
        // 300000 removes it.
        if (l_lastActivity.isValid() && l_lastActivity.msecsTo(l_now) >= 300000)
            transferQueueManager->RemoveUpload(l_upload);
    }
}

void TransfersForm::OnDownloadListItemDoubleClicked(QTreeWidgetItem* ip_item, int)
{
    ItemPtr l_node = RowNode("download_list_node", ip_item);
    ItemPtr l_entry = l_node.HasItem("download_entry");
    // User and folder rows have no download entry, so double-clicking them does nothing.
    if (l_entry.IsNull())
        return;
    // The target path is opened as a local file through the desktop's default handler.
    QDesktopServices::openUrl(QUrl::fromLocalFile(transferQueueManager->GetDownloadTargetPath(l_entry, true)));
}
