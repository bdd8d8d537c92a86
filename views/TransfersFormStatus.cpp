// The life of the transfers rows: status texts and colours, the summaries of the
// folder and user rows, progress bars, time left and speed, clearing of finished
// uploads and opening a download.

#include "views/TransfersForm.h"

#include "ui_TransfersForm.h"

#include "server/Settings.h"
#include "transfers/TransferQueueManager.h"
#include "views/TransferProgressText.h"

#include <QDesktopServices>
#include <QProgressBar>
#include <QTreeWidget>
#include <QUrl>

namespace
{
    const char* const s_downloadParents[] = {"download_list_user_node", "download_list_folder_node"};
    const char* const s_uploadParents[] = {"upload_list_user_node", "upload_list_folder_node"};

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
        return QString::fromLatin1(i_status.c_str());
    }

    std::string AggregateStatus(ItemSet& i_entries, const char* ip_statusType, const char* ip_running)
    {
        Type* lp_status = d.GetType(ip_statusType);
        auto l_count = [&](const char* ip_text) {
            ItemPtr l_statusItem = lp_status->HasItem(ip_text);
            if (l_statusItem.IsNull())
                return std::size_t(0);
            std::size_t l_count = 0;
            for (Item* lp_entry : i_entries)
                if (lp_entry->IsConnected(l_statusItem))
                    ++l_count;
            return l_count;
        };
        if (l_count(ip_running) > 0)
            return ip_running;
        if (l_count("queued") > 0)
            return "queued";
        if (l_count("complete") == i_entries.size())
            return "complete";
        if (l_count("denied") > 0)
            return "denied";
        if (l_count("aborted") > 0)
            return "aborted";
        return std::string();
    }

    long long NumberOf(ItemPtr i_item)
    {
        bool l_ok = false;
        const long long l_number = QByteArray(i_item.AsCStr()).trimmed().toLongLong(&l_ok);
        return l_ok ? l_number : 0;
    }

    // One pass over the entries; i_size gives an entry's size.
    template <typename Size>
    void ProgressStats(ItemSet& i_entries, const char* ip_statusType, const char* ip_running, Size i_size, long long& o_done,
                       long long& o_remaining, long long& o_total)
    {
        o_done = o_remaining = o_total = 0;
        for (Item* lp_entry : i_entries)
        {
            ItemPtr l_entry(lp_entry);
            const std::string& l_status = l_entry.HasItem(ip_statusType).AsString();
            const long long l_size = i_size(l_entry);
            if (l_status == "complete")
            {
                o_done += l_size;
                o_total += l_size;
            }
            else if (l_status == "aborted" || l_status == "queued" || l_status == ip_running)
            {
                const long long l_position = transferQueueManager->GetWritePosition(l_entry);
                o_done += l_position;
                o_remaining += l_size - l_position;
                o_total += l_size;
            }
        }
    }
}

void TransfersForm::SetItemColorByStatus(QTreeWidgetItem* ip_row, QString i_status)
{
    QColor l_colour(0, 0, 0);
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
    const QBrush l_brush(l_colour);
    for (int l_column = 0; l_column < l_columns; ++l_column)
        ip_row->setForeground(l_column, l_brush);
}

std::string TransfersForm::GetDownloadEntriesAggregateStatus(ItemSet& i_entries)
{
    return AggregateStatus(i_entries, "download_entry_status", "downloading");
}

std::string TransfersForm::GetUploadEntriesAggregateStatus(ItemSet& i_entries)
{
    return AggregateStatus(i_entries, "upload_entry_status", "uploading");
}

void TransfersForm::GetDownloadsProgressStats(ItemSet& i_entries, long long& o_done, long long& o_remaining, long long& o_total)
{
    ProgressStats(
        i_entries, "download_entry_status", "downloading", [](ItemPtr i_entry) { return NumberOf(i_entry.HasItem("file_size")); },
        o_done, o_remaining, o_total);
}

void TransfersForm::GetUploadsProgressStats(ItemSet& i_entries, long long& o_done, long long& o_remaining, long long& o_total)
{
    ProgressStats(
        i_entries, "upload_entry_status", "uploading",
        [](ItemPtr i_entry) { return NumberOf(i_entry.HasItem("shared_file").HasItem("shared_file_size")); }, o_done, o_remaining,
        o_total);
}

// ---------------------------------------------------------------------------
// Status

void TransfersForm::ShowStatus(QTreeWidgetItem* ip_row, ItemPtr i_entry, const std::string& i_status, bool i_download)
{
    SetItemColorByStatus(ip_row, StatusText(i_status));
    if (i_download && i_status == "complete")
    {
        emit DownloadComplete(i_entry);
        // A bar in the cell keeps its last text and value.
        ip_row->setText(4, QString());
    }
    if (i_download)
        ip_row->setText(8, QString());
    if (i_status == "denied")
        ip_row->setText(3, QString::fromLatin1(i_entry.HasItem("denial_reason").AsCStr()).toLower());
    else
        ip_row->setText(3, StatusText(i_status).toLower());

    for (QTreeWidgetItem* lp_parent : {ip_row->parent(), ip_row->parent() == nullptr ? nullptr : ip_row->parent()->parent()})
    {
        if (lp_parent == nullptr)
            continue;
        ItemSet l_entries = i_download ? GetNodeDownloadEntryItems(lp_parent) : GetNodeUploadEntryItems(lp_parent);
        const QString l_aggregate =
            StatusText(i_download ? GetDownloadEntriesAggregateStatus(l_entries) : GetUploadEntriesAggregateStatus(l_entries));
        if (IsCollapsed(lp_parent))
            lp_parent->setText(3, l_aggregate);
        SetItemColorByStatus(lp_parent, l_aggregate);
    }
}

void TransfersForm::OnDownloadEntryStatusChange(ConnectionInfo& i_info)
{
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
// Progress

void TransfersForm::ShowProgress(QTreeWidgetItem* ip_row, long long i_done, long long i_total, long long i_remaining,
                                 int i_bytesPerSecond)
{
    using namespace TransferProgressText;
    const double l_percent = Percent(i_done, i_total);
    ip_row->setText(5, TimeLeftText(SecondsLeft(i_remaining, i_bytesPerSecond)));

    QTreeWidget* lp_tree = ip_row->treeWidget();
    auto* lp_bar = qobject_cast<QProgressBar*>(lp_tree->itemWidget(ip_row, 4));
    if (lp_bar == nullptr)
    {
        lp_bar = new QProgressBar;
        lp_bar->setMaximumHeight(14);
        lp_tree->setItemWidget(ip_row, 4, lp_bar);
    }
    lp_bar->setFormat(ProgressText(i_done, l_percent));
    lp_bar->setValue(BarValue(l_percent));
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
    if (ip_row == nullptr || ip_row->parent() == nullptr || ip_row->parent()->parent() == nullptr)
        return;
    QTreeWidgetItem* lp_folderRow = ip_row->parent();
    QTreeWidgetItem* lp_userRow = lp_folderRow->parent();

    const long long l_position = transferQueueManager->GetWritePosition(i_entry);
    const int l_speed = transferQueueManager->GetBytesPerSecond(i_entry);
    ShowProgress(ip_row, l_position, i_size, i_size - l_position, l_speed);

    // The speed goes into the topmost collapsed row.
    const QString l_speedText = TransferProgressText::SpeedText(l_speed);
    if (IsCollapsed(lp_userRow))
        lp_userRow->setText(6, l_speedText);
    else if (IsCollapsed(lp_folderRow))
        lp_folderRow->setText(6, l_speedText);
    else
        ip_row->setText(6, l_speedText);

    long long l_done = 0, l_remaining = 0, l_total = 0;
    auto l_sums = [&](QTreeWidgetItem* ip_parent) {
        ItemSet l_entries = i_download ? GetNodeDownloadEntryItems(ip_parent) : GetNodeUploadEntryItems(ip_parent);
        if (i_download)
            GetDownloadsProgressStats(l_entries, l_done, l_remaining, l_total);
        else
            GetUploadsProgressStats(l_entries, l_done, l_remaining, l_total);
    };
    if (IsCollapsed(lp_userRow) || lp_userRow->childCount() >= 2)
    {
        l_sums(lp_userRow);
        if (l_total == 0)
            return;
        ShowProgress(lp_userRow, l_done, l_total, l_remaining, l_speed);
    }
    l_sums(lp_folderRow);
    if (l_total != 0)
        ShowProgress(lp_folderRow, l_done, l_total, l_remaining, l_speed);
}

// ---------------------------------------------------------------------------
// Expanding and collapsing

void TransfersForm::ClearParentRow(QTreeWidget* ip_tree, QTreeWidgetItem* ip_row)
{
    for (int l_column : {3, 5, 6})
        ip_row->setText(l_column, QString());
    if (auto* lp_bar = qobject_cast<QProgressBar*>(ip_tree->itemWidget(ip_row, 4)))
    {
        // The expansion may come from inside the bar's own event handling; until the
        // event loop deletes it, it must not show at the viewport's corner.
        lp_bar->hide();
        lp_bar->deleteLater();
        ip_tree->setItemWidget(ip_row, 4, nullptr);
    }
}

void TransfersForm::OnItemExpanded(QTreeWidgetItem* ip_item)
{
    if (IsParentRow(s_downloadParents, ip_item))
        ClearParentRow(ui->downloadsList, ip_item);
    if (IsParentRow(s_uploadParents, ip_item))
        ClearParentRow(ui->uploadsList, ip_item);
}

void TransfersForm::OnItemCollapsed(QTreeWidgetItem* ip_item)
{
    if (IsParentRow(s_downloadParents, ip_item))
    {
        ItemSet l_entries = GetNodeDownloadEntryItems(ip_item);
        ip_item->setText(3, StatusText(GetDownloadEntriesAggregateStatus(l_entries)));
    }
    if (IsParentRow(s_uploadParents, ip_item))
    {
        ItemSet l_entries = GetNodeUploadEntryItems(ip_item);
        ip_item->setText(3, StatusText(GetUploadEntriesAggregateStatus(l_entries)));
    }
}

// ---------------------------------------------------------------------------
// Clearing and opening

void TransfersForm::OnClearDownloadsCheckStateChanged(int i_state)
{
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
    if (!IsSettingOn("clear_complete_aborted_uploads"))
        return;
    // Removals during the walk stay allocated until it ends.
    Data::NotificationScope l_scope(d);
    const ItemSet l_uploads = d.GetType("upload_entry")->GetItems();
    for (Item* lp_upload : l_uploads)
    {
        ItemPtr l_upload(lp_upload);
        if (lp_upload->IsRemovalUnderway() || l_upload.HasItem("upload_entry_status").AsString() == "queued")
            continue;
        ItemPtr l_changed = l_upload.HasItem("last_status_change_time");
        const bool l_hasReceipt = !l_upload.HasItem("last_receipt_time").IsNull();
        if (l_changed.IsNull() && !l_hasReceipt)
            continue;
        QDateTime l_lastActivity = QDateTime::fromString(QString::fromLatin1(l_changed.AsCStr()), Qt::TextDate);
        if (l_hasReceipt)
        {
            const QDateTime l_receipt = transferQueueManager->GetLastReceiptTime(l_upload);
            if (l_receipt.isValid() && (!l_lastActivity.isValid() || l_lastActivity < l_receipt))
                l_lastActivity = l_receipt;
        }
        if (l_lastActivity.isValid() && l_lastActivity.msecsTo(l_now) >= 300000)
            transferQueueManager->RemoveUpload(l_upload);
    }
}

void TransfersForm::OnDownloadListItemDoubleClicked(QTreeWidgetItem* ip_item, int)
{
    ItemPtr l_node = RowNode("download_list_node", ip_item);
    ItemPtr l_entry = l_node.HasItem("download_entry");
    if (l_entry.IsNull())
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(transferQueueManager->GetDownloadTargetPath(l_entry, true)));
}
