#pragma once

#include "data/Data.h"
#include "data/DataSaver.h"
#include "views/TransferBars.h"
#include "views/TransferRowSums.h"

#include <QPoint>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>

class QTreeWidget;
class QTreeWidgetItem;
class Ui_TransfersForm;

// The Transfers tab: the downloads and uploads trees, grouped as user, folder and
// entry rows, with their status, progress and the upload controls. Every row is
// mirrored by a node item valued by the row's address, so rows and entries find each
// other through the graph, never by walking a tree.
//
// Init needs transferQueueManager, actionBar, timerManager and dataSaver.
class TransfersForm : public QWidget, public DataHandler, public DataLoadedEventHandler
{
    Q_OBJECT

public:
    explicit TransfersForm(QWidget* ip_parent = nullptr);
    ~TransfersForm() override;

    void Init();
    void DataLoaded() override;

    // Row look-ups; a row of another tree gives a null row or the empty set.
    QTreeWidgetItem* GetDownloadNodeUserNode(QTreeWidgetItem* ip_row);
    QTreeWidgetItem* GetUploadNodeUserNode(QTreeWidgetItem* ip_row);
    ItemSet GetNodeDownloadEntryItems(QTreeWidgetItem* ip_row);
    ItemSet GetNodeUploadEntryItems(QTreeWidgetItem* ip_row);

    // The progress bars a tree's rows keep, on screen or not.
    const TransferBars& GetBars(QTreeWidget* ip_tree) const;

    // The row of an entry, or null when it has none.
    QTreeWidgetItem* GetDownloadRow(ItemPtr i_download);
    QTreeWidgetItem* GetUploadRow(ItemPtr i_upload);

    std::string GetDownloadEntriesAggregateStatus(ItemSet& i_entries);
    std::string GetUploadEntriesAggregateStatus(ItemSet& i_entries);
    void GetDownloadsProgressStats(ItemSet& i_entries, long long& o_done, long long& o_remaining, long long& o_total);
    void GetUploadsProgressStats(ItemSet& i_entries, long long& o_done, long long& o_remaining, long long& o_total);
    void SetItemColorByStatus(QTreeWidgetItem* ip_row, QString i_status);

signals:
    void DownloadComplete(ItemPtr i_download);

public slots:
    void OnDownloadProgress(ItemPtr i_download);
    void OnUploadProgress(ItemPtr i_upload);
    void OnTransfersLoaded();
    void OnActionBarTriggered(std::string i_action);
    void OnUserOnline(Item* ip_user);
    void OnUserOffline(Item* ip_user);
    void OnUploadSpeedLimitCheckStateChanged(int i_state);
    void OnUploadSpeedLimitSpinValueChanged(int i_value);
    void OnUploadSlotsSpinValueChanged(int i_value);
    void OnDownloadsContextMenuRequested(QPoint i_point);
    void OnUploadsContextMenuRequested(QPoint i_point);
    void OnItemExpanded(QTreeWidgetItem* ip_item);
    void OnItemCollapsed(QTreeWidgetItem* ip_item);
    void OnCurrentTabChanged(int i_tabIndex);
    void OnClearDownloadsCheckStateChanged(int i_state);
    void OnClearUploadsCheckStateChanged(int i_state);
    void EveryHalfMinute();
    void OnDownloadComplete(ItemPtr i_download);
    void OnDownloadListItemDoubleClicked(QTreeWidgetItem* ip_item, int i_column);

private:
    // Graph handlers.
    void OnDownloadEntryAdded(Item* ip_entry);
    void OnUploadEntryAdded(Item* ip_entry);
    void OnDownloadEntryRemoved(Item* ip_entry);
    void OnUploadEntryRemoved(Item* ip_entry);
    void OnDownloadPlaceInLine(Item* ip_entry);
    void OnDownloadEntryStatusChange(ConnectionInfo& i_info);
    void OnUploadEntryStatusChange(ConnectionInfo& i_info);
    // A link that changes what an entry adds to its parent rows' sums: its status,
    // its size (the shared file of an upload, or that file's size) or its position.
    void OnDownloadCountChanged(ConnectionInfo& i_info);
    void OnUploadCountChanged(ConnectionInfo& i_info);
    void OnSharedFileSizeChanged(ConnectionInfo& i_info);
    void WatchCountedLinks();

    void DeclareNodeTypes(const char* ip_user, const char* ip_folder, const char* ip_entry, const char* ip_folderItem,
                          const char* ip_entryType);
    // The user, folder and entry rows of a new entry, made as needed; returns the entry row.
    QTreeWidgetItem* AddEntryRows(QTreeWidget* ip_tree, const char* const* ip_nodeTypes, ItemPtr i_entry, ItemPtr i_user,
                                  ItemPtr i_folder, const QString& i_userText, const QString& i_folderText, bool i_expandUser,
                                  bool i_expandFolder);
    void RemoveEntryRows(const char* const* ip_nodeTypes, ItemPtr i_entry);
    // The row a node item stands for.
    static QTreeWidgetItem* NodeRow(ItemPtr i_node);
    // The node item of a row among the items of one node type, or null.
    static ItemPtr RowNode(const char* ip_nodeType, QTreeWidgetItem* ip_row);

    // What a progress report writes into one row: the bar and its text, the time left.
    void ShowProgress(QTreeWidgetItem* ip_row, long long i_done, long long i_total, long long i_remaining, int i_bytesPerSecond);
    void ReportProgress(QTreeWidgetItem* ip_row, ItemPtr i_entry, long long i_size, bool i_download);
    void ShowStatus(QTreeWidgetItem* ip_entryRow, ItemPtr i_entry, const std::string& i_status, bool i_download);
    void ClearParentRow(QTreeWidget* ip_tree, QTreeWidgetItem* ip_row);
    TransferRowSums& SumsOf(bool i_download) { return i_download ? m_downloadSums : m_uploadSums; }
    TransferBars& BarsOf(const QTreeWidget* ip_tree) const;
    // What the entry adds to its parent rows with the given status text.
    TransferRowSums::Share EntryShare(ItemPtr i_entry, const std::string& i_status, bool i_download);
    // Renews the entry's share from the graph, when it has a row.
    void RenewShare(ItemPtr i_entry, bool i_download);
    std::string AggregateOf(QTreeWidgetItem* ip_parentRow, bool i_download) const;
    TransferRowSums::Sums WalkSums(ItemSet& i_entries, bool i_download);
    void ShowContextMenu(QTreeWidget* ip_tree, QPoint i_point, bool i_download);
    void ToggleExpansion(bool& io_flag, QTreeWidget* ip_tree, const char* ip_action, const QString& i_text, bool i_folders);

    Ui_TransfersForm* ui;
    bool m_transfersLoaded = false;
    bool m_expandDownloadFolders = true;
    bool m_expandDownloadUsers = true;
    bool m_expandUploadFolders = true;
    bool m_expandUploadUsers = true;
    // The summaries of the parent rows of each tree.
    TransferRowSums m_downloadSums;
    TransferRowSums m_uploadSums;
    // Gone before the trees, whose events they follow.
    std::unique_ptr<TransferBars> mp_downloadBars;
    std::unique_ptr<TransferBars> mp_uploadBars;
};
