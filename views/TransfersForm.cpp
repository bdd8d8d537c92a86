/*
 * Builds and maintains the Transfers tab's two trees from the data graph, each grouped as user,
 * folder and entry rows. Graph path handlers registered in Init call OnDownloadEntryAdded or
 * OnUploadEntryAdded, which use AddEntryRows to find or make the three rows, mirror each row with
 * a node item valued by its address, and count the entry into that tree's TransferRowSums. Removal
 * handlers undo this from the entry row upward, dropping folder and user rows left empty. Download
 * rows appear only after TransfersLoaded, and the upload controls are wired only in DataLoaded,
 * after their stored values are shown.
 */
#include "views/TransfersForm.h"

#include "ui_TransfersForm.h"

#include "app/ActionSetToolBar.h"
#include "app/SizeManager.h"
#include "data/TimerManager.h"
#include "data/Utils.h"
#include "server/Settings.h"
#include "transfers/TransferQueueManager.h"

#include <QHeaderView>
#include <QTreeWidget>

namespace
{
    // Node types of each tree: user, folder, entry.
    const char* const s_downloadNodes[] = {"download_list_user_node", "download_list_folder_node", "download_list_node"};
    const char* const s_uploadNodes[] = {"upload_list_user_node", "upload_list_folder_node", "upload_list_node"};

    // Copies the whole type map to test one name. It is used so that a second declaration of the
    // node types is skipped, and to find out whether the optional shared-file type exists.
    bool IsTypeDeclared(const char* ip_name)
    {
        TypeMap l_types;
        d.GetTypes(l_types);
        return l_types.count(ip_name) != 0;
    }

    QString Utf8(ItemPtr i_item)
    {
        return QString::fromUtf8(i_item.AsCStr());
    }

    // A number kept as text in an item, 0 when it holds none: an unreadable value must
    // not stop the window.
    long long NumberOf(ItemPtr i_item)
    {
        bool l_ok = false;
        const long long l_number = QByteArray(i_item.AsCStr()).trimmed().toLongLong(&l_ok);
        return l_ok ? l_number : 0;
    }

    void SetSpinValue(QSpinBox* ip_box, const char* ip_key)
    {
        ip_box->setValue(GetNumberSetting(ip_key, 0, "Transfer Queue"));
    }
}

TransfersForm::TransfersForm(QWidget* ip_parent) : QWidget(ip_parent), ui(new Ui_TransfersForm)
{
    ui->setupUi(this);

    const QStringList l_labels = {"User", "Folder", "File", "Status", "Progress", "   ETA", "Kbs", "Size", "Place"};
    const int l_widths[] = {100, 125, 125, 100, 140, 80, 40, 90, 40};
    // Uploads take only the first eight labels and widths. The ninth column, "Place", is the place
    // in line, which only OnDownloadPlaceInLine writes.
    ui->downloadsList->setColumnCount(9);
    ui->downloadsList->setHeaderLabels(l_labels);
    ui->uploadsList->setColumnCount(8);
    ui->uploadsList->setHeaderLabels(l_labels.mid(0, 8));
    for (int l_column = 0; l_column < 9; ++l_column)
    {
        ui->downloadsList->setColumnWidth(l_column, l_widths[l_column]);
        if (l_column < 8)
            ui->uploadsList->setColumnWidth(l_column, l_widths[l_column]);
    }
    ui->uploadsList->header()->setStretchLastSection(false);
    ui->downloadsList->header()->setSectionsMovable(false);
    ui->uploadsList->header()->setSectionsMovable(false);
    // The bars are made after the columns are laid out. As members they are destroyed before the
    // QWidget base destroys the child trees they follow.
    mp_downloadBars = std::make_unique<TransferBars>(ui->downloadsList);
    mp_uploadBars = std::make_unique<TransferBars>(ui->uploadsList);

    connect(ui->downloadsList, &QTreeWidget::customContextMenuRequested, this, &TransfersForm::OnDownloadsContextMenuRequested);
    connect(ui->uploadsList, &QTreeWidget::customContextMenuRequested, this, &TransfersForm::OnUploadsContextMenuRequested);
    connect(ui->transfersTabControl, &QTabWidget::currentChanged, this, &TransfersForm::OnCurrentTabChanged);
    connect(ui->downloadsList, &QTreeWidget::itemDoubleClicked, this, &TransfersForm::OnDownloadListItemDoubleClicked);
}

TransfersForm::~TransfersForm()
{
    // Only the generated holder is deleted here; the widgets it points to are children of this
    // widget and go with it.
    delete ui;
}

void TransfersForm::DeclareNodeTypes(const char* ip_user, const char* ip_folder, const char* ip_entry, const char* ip_folderItem,
                                     const char* ip_entryType)
{
    // One window per process declares them; a later one (tests) finds them in place.
    if (IsTypeDeclared(ip_user))
        return;
    Type* lp_user = d.NewType(ip_user, true, false, true);
    Type* lp_folder = d.NewType(ip_folder, true, false, true);
    Type* lp_entry = d.NewType(ip_entry, true, false, true);
    // The user node is related one-to-one to the user item. A folder node links to one user node
    // and one folder item, and owns many entry nodes; each entry node links to one entry.
    // AddEntryRows relies on these links to find existing rows.
    lp_user->RelateToType(d.GetType("user"), One, One, false);
    lp_folder->RelateToType(lp_user, Many, One, false);
    lp_folder->RelateToType(d.GetType(ip_folderItem), Many, One, false);
    lp_folder->RelateToType(lp_entry, One, Many, false);
    lp_entry->RelateToType(d.GetType(ip_entryType), One, One, false);
}

void TransfersForm::Init()
{
    // The path names the links OnDownloadEntryAdded reads: user, file name, file size and remote
    // folder.
    PathNode* lp_download = new PathNode(&d, "download_entry");
    for (const char* lp_type : {"user", "file_name", "file_size", "remote_folder"})
        new PathNode(lp_download, lp_type, Connected);
    d.AddPathEventHandler(lp_download, AddDataHandler(new EventHandler<TransfersForm, Item*>(this, &TransfersForm::OnDownloadEntryAdded)));

    DeclareNodeTypes(s_downloadNodes[0], s_downloadNodes[1], s_downloadNodes[2], "remote_folder", "download_entry");

    // These handlers are for a status link that is made. Links that are taken away are watched
    // separately in WatchCountedLinks.
    d.AddConnectionEventHandler(
        d.GetType("download_entry"), d.GetType("download_entry_status"),
        AddDataHandler(new EventHandler<TransfersForm, ConnectionInfo&>(this, &TransfersForm::OnDownloadEntryStatusChange)));
    d.AddConnectionEventHandler(
        d.GetType("upload_entry"), d.GetType("upload_entry_status"),
        AddDataHandler(new EventHandler<TransfersForm, ConnectionInfo&>(this, &TransfersForm::OnUploadEntryStatusChange)));

    connect(transferQueueManager, &TransferQueueManager::DownloadProgressed, this, &TransfersForm::OnDownloadProgress);
    connect(transferQueueManager, &TransferQueueManager::UploadProgressed, this, &TransfersForm::OnUploadProgress);

    PathNode* lp_upload = new PathNode(&d, "upload_entry");
    for (const char* lp_type : {"user", "shared_file"})
        new PathNode(lp_upload, lp_type, Connected);
    d.AddPathEventHandler(lp_upload, AddDataHandler(new EventHandler<TransfersForm, Item*>(this, &TransfersForm::OnUploadEntryAdded)));
    DeclareNodeTypes(s_uploadNodes[0], s_uploadNodes[1], s_uploadNodes[2], "shared_file_folder", "upload_entry");

    // This is set before TransfersLoaded is connected. Until that signal arrives,
    // OnDownloadEntryAdded ignores entries, and OnTransfersLoaded then adds them all at once.
    m_transfersLoaded = false;
    connect(transferQueueManager, &TransferQueueManager::TransfersLoaded, this, &TransfersForm::OnTransfersLoaded);

    d.GetType("download_entry")
        ->ItemRemovedEvent.AddHandler(AddDataHandler(new EventHandler<TransfersForm, Item*>(this, &TransfersForm::OnDownloadEntryRemoved)));
    d.GetType("upload_entry")
        ->ItemRemovedEvent.AddHandler(AddDataHandler(new EventHandler<TransfersForm, Item*>(this, &TransfersForm::OnUploadEntryRemoved)));
    WatchCountedLinks();

    actionBar->AddSetAction("downloads", "expand_download_folders", "Expand Folders", ":/icons/transfer_icon", false);
    actionBar->AddSetAction("downloads", "expand_download_users", "Expand Users", ":/icons/transfer_icon", false);
    actionBar->RegisterWidget(ui->downloadsList, "downloads");
    // The "[on]" texts match the expansion flags, which start as true.
    actionBar->SetWidgetActionText(ui->downloadsList, "expand_download_folders", "Expand Folders [on]");
    actionBar->SetWidgetActionText(ui->downloadsList, "expand_download_users", "Expand Users [on]");
    actionBar->AddSetAction("uploads", "expand_upload_folders", "Expand Folders", ":/icons/transfer_icon", false);
    actionBar->AddSetAction("uploads", "expand_upload_users", "Expand Users", ":/icons/transfer_icon", false);
    actionBar->RegisterWidget(ui->uploadsList, "uploads");
    actionBar->SetWidgetActionText(ui->uploadsList, "expand_upload_folders", "Expand Folders [on]");
    actionBar->SetWidgetActionText(ui->uploadsList, "expand_upload_users", "Expand Users [on]");

    connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &TransfersForm::OnActionBarTriggered);

    // There are two paths on the same link, one for a new connection and one for a lost one. Only
    // download user rows change their text when this happens.
    PathNode* lp_online = new PathNode(&d, "user");
    new PathNode(lp_online, "is_online", NewlyConnected);
    d.AddPathEventHandler(lp_online, AddDataHandler(new EventHandler<TransfersForm, Item*>(this, &TransfersForm::OnUserOnline)));
    PathNode* lp_offline = new PathNode(&d, "user");
    new PathNode(lp_offline, "is_online", NewlyDisconnected);
    d.AddPathEventHandler(lp_offline, AddDataHandler(new EventHandler<TransfersForm, Item*>(this, &TransfersForm::OnUserOffline)));
    PathNode* lp_place = new PathNode(&d, "download_entry");
    new PathNode(lp_place, "place_in_line", Connected);
    d.AddPathEventHandler(lp_place, AddDataHandler(new EventHandler<TransfersForm, Item*>(this, &TransfersForm::OnDownloadPlaceInLine)));

    // DataLoaded is called later through this registration. It shows the stored settings and only
    // then connects the controls.
    dataSaver->AddDataLoadedEventHandler(this);

    for (QTreeWidget* lp_tree : {ui->downloadsList, ui->uploadsList})
    {
        connect(lp_tree, &QTreeWidget::itemExpanded, this, &TransfersForm::OnItemExpanded);
        connect(lp_tree, &QTreeWidget::itemCollapsed, this, &TransfersForm::OnItemCollapsed);
    }
    ui->downloadsList->setFocus(Qt::OtherFocusReason);

    connect(&timerManager->m_everyHalfMinute, &QTimer::timeout, this, &TransfersForm::EveryHalfMinute);
    // The connection is queued, so OnDownloadComplete runs after the handler that emitted the
    // signal has returned. This is why it checks again whether the entry still exists.
    connect(this, &TransfersForm::DownloadComplete, this, &TransfersForm::OnDownloadComplete, Qt::QueuedConnection);
}

// The kept sums must count what a walk over the entries would count at any moment,
// so every link a walk reads is watched, not only those a running transfer changes:
// a status taken without a new one, a download's size, an upload's shared file (a
// rescan that finds the file gone removes it, and the upload stays with no size),
// that file's size, and the position counter, which the engine drops right after
// the status that ends a transfer.
void TransfersForm::WatchCountedLinks()
{
    // Each registration gets its own handler object from l_handler. Links whose connection is
    // already handled elsewhere pass false here, so only their disconnection is registered.
    auto l_watch = [this](const char* ip_type, const char* ip_other, bool i_connections, auto ip_handler) {
        auto l_handler = [&] { return AddDataHandler(new EventHandler<TransfersForm, ConnectionInfo&>(this, ip_handler)); };
        if (i_connections)
            d.AddConnectionEventHandler(d.GetType(ip_type), d.GetType(ip_other), l_handler());
        d.AddDisconnectionEventHandler(d.GetType(ip_type), d.GetType(ip_other), l_handler());
    };
    l_watch("download_entry", "download_entry_status", false, &TransfersForm::OnDownloadCountChanged);
    l_watch("download_entry", "file_size", true, &TransfersForm::OnDownloadCountChanged);
    l_watch("download_entry", "write_position", true, &TransfersForm::OnDownloadCountChanged);
    l_watch("upload_entry", "upload_entry_status", false, &TransfersForm::OnUploadCountChanged);
    l_watch("upload_entry", "read_position", true, &TransfersForm::OnUploadCountChanged);
    // Without the shared-folders manager uploads name no shared file.
    if (IsTypeDeclared("shared_file"))
    {
        l_watch("upload_entry", "shared_file", true, &TransfersForm::OnUploadCountChanged);
        l_watch("shared_file", "shared_file_size", true, &TransfersForm::OnSharedFileSizeChanged);
    }
}

void TransfersForm::DataLoaded()
{
    // The stored values go into the controls before any control signal is connected. Otherwise
    // loading the settings would write them straight back to the queue manager.
    SetSpinValue(ui->uploadLimitSpinBox, "upload_speed_limit");
    SetSpinValue(ui->uploadSlotsSpinBox, "upload_slots");
    ui->uploadLimitCheckBox->setChecked(IsSettingOn("upload_speed_limit_enabled"));
    ui->clearDownloadsCheckBox->setChecked(IsSettingOn("clear_complete_downloads"));
    ui->clearUploadsCheckBox->setChecked(IsSettingOn("clear_complete_aborted_uploads"));

    // Only now: setting the controls from the stored values must call nothing.
    connect(ui->uploadLimitSpinBox, &QSpinBox::valueChanged, this, &TransfersForm::OnUploadSpeedLimitSpinValueChanged);
    connect(ui->uploadLimitCheckBox, &QCheckBox::stateChanged, this, &TransfersForm::OnUploadSpeedLimitCheckStateChanged);
    connect(ui->clearDownloadsCheckBox, &QCheckBox::stateChanged, this, &TransfersForm::OnClearDownloadsCheckStateChanged);
    connect(ui->clearUploadsCheckBox, &QCheckBox::stateChanged, this, &TransfersForm::OnClearUploadsCheckStateChanged);
    connect(ui->uploadSlotsSpinBox, &QSpinBox::valueChanged, this, &TransfersForm::OnUploadSlotsSpinValueChanged);

    // The size manager is optional; without it, the column sizes are left as the constructor set
    // them.
    if (sizeManager != nullptr)
    {
        sizeManager->RegisterTreeWidget("download_list", ui->downloadsList);
        sizeManager->RegisterTreeWidget("upload_list", ui->uploadsList);
    }
}

// ---------------------------------------------------------------------------
// Rows and nodes

QTreeWidgetItem* TransfersForm::NodeRow(ItemPtr i_node)
{
    // A node item's value is the address of its row, so reading it back as a pointer gives the
    // row.
    return i_node.IsNull() ? nullptr : i_node.AsPointer<QTreeWidgetItem>();
}

ItemPtr TransfersForm::RowNode(const char* ip_nodeType, QTreeWidgetItem* ip_row)
{
    // A null row gives a null item without a look-up. Otherwise the item is found by value, only
    // among items of the one node type given.
    return ip_row == nullptr ? ItemPtr() : d.GetType(ip_nodeType)->HasItem(Value(ip_row));
}

TransferBars& TransfersForm::BarsOf(const QTreeWidget* ip_tree) const
{
    // Any tree other than the uploads tree, null included, maps to the download bars.
    return ip_tree == ui->uploadsList ? *mp_uploadBars : *mp_downloadBars;
}

const TransferBars& TransfersForm::GetBars(QTreeWidget* ip_tree) const
{
    return BarsOf(ip_tree);
}

QTreeWidgetItem* TransfersForm::GetDownloadRow(ItemPtr i_download)
{
    // A download without an entry node has a null node, and so a null row.
    return NodeRow(i_download.HasItem(s_downloadNodes[2]));
}

QTreeWidgetItem* TransfersForm::GetUploadRow(ItemPtr i_upload)
{
    return NodeRow(i_upload.HasItem(s_uploadNodes[2]));
}

QTreeWidgetItem* TransfersForm::AddEntryRows(QTreeWidget* ip_tree, const char* const* ip_nodeTypes, ItemPtr i_entry, ItemPtr i_user,
                                             ItemPtr i_folder, const QString& i_userText, const QString& i_folderText,
                                             bool i_expandUser, bool i_expandFolder)
{
    // The user row is found through the user's own link to its node, so each user has at most one
    // user row per tree.
    ItemPtr l_userNode = i_user.HasItem(ip_nodeTypes[0]);
    QTreeWidgetItem* lp_userRow = NodeRow(l_userNode);
    if (lp_userRow == nullptr)
    {
        lp_userRow = new QTreeWidgetItem(ip_tree);
        l_userNode = d.GetType(ip_nodeTypes[0])->GetItem(Value(lp_userRow));
        i_user.Connect(l_userNode);
        lp_userRow->setText(0, i_userText);
        if (i_expandUser)
            lp_userRow->setExpanded(true);
    }

    ItemSet l_pair;
    // The folder node is the one linked to both this user node and this folder. The same folder
    // under two users therefore gets two folder rows.
    l_pair.set = {l_userNode, i_folder};
    ItemPtr l_folderNode = d.GetItem(l_pair, ip_nodeTypes[1]);
    QTreeWidgetItem* lp_folderRow = NodeRow(l_folderNode);
    if (lp_folderRow == nullptr)
    {
        lp_folderRow = new QTreeWidgetItem(lp_userRow);
        l_folderNode = d.GetType(ip_nodeTypes[1])->GetItem(Value(lp_folderRow));
        l_folderNode.Connect(l_userNode);
        l_folderNode.Connect(i_folder);
        lp_folderRow->setText(1, i_folderText);
        if (i_expandFolder)
            lp_folderRow->setExpanded(true);
    }

    // The entry row is always new. Both callers return early when the entry already has one.
    QTreeWidgetItem* lp_row = new QTreeWidgetItem(lp_folderRow);
    ItemPtr l_node = d.GetType(ip_nodeTypes[2])->GetItem(Value(lp_row));
    i_entry.Connect(l_node);
    l_node.Connect(l_folderNode);

    // The tree is told apart by the identity of the array pointer, so callers must pass
    // s_downloadNodes or s_uploadNodes itself.
    const bool l_download = ip_nodeTypes == s_downloadNodes;
    const std::string l_status = i_entry.HasItem(l_download ? "download_entry_status" : "upload_entry_status").AsString();
    // The share is recorded together with the folder and user rows. RemoveEntry can then take it
    // out of both summaries later without looking anything up in the tree.
    SumsOf(l_download).AddEntry(lp_row, lp_folderRow, lp_userRow, EntryShare(i_entry, l_status, l_download));
    return lp_row;
}

void TransfersForm::OnDownloadEntryAdded(Item* ip_entry)
{
    ItemPtr l_entry(ip_entry);
    // The guards cover three cases: the transfers are not loaded yet, the entry is being removed,
    // or it already has a row. The last case occurs because OnTransfersLoaded offers every entry
    // again.
    if (!m_transfersLoaded || l_entry->IsRemovalUnderway() || GetDownloadRow(l_entry) != nullptr)
        return;
    ItemPtr l_user = l_entry.HasItem("user");
    QString l_userText = QString::fromLatin1(l_user.AsCStr());
    if (!l_user.IsConnected("is_online"))
        l_userText += " [offline]";
    const QString l_folderText = QString::fromUtf8(ReversePathname(l_entry.HasItem("remote_folder").AsString()).c_str());
    QTreeWidgetItem* lp_row = AddEntryRows(ui->downloadsList, s_downloadNodes, l_entry, l_user, l_entry.HasItem("remote_folder"),
                                           l_userText, l_folderText, m_expandDownloadUsers, m_expandDownloadFolders);
    lp_row->setText(2, Utf8(l_entry.HasItem("file_name")));
    lp_row->setText(7, CommafyNumber(NumberOf(l_entry.HasItem("file_size"))));

    // A status may already be linked before the row exists. The status handler is replayed with
    // the existing link, so the new row is treated as if that status had just arrived.
    ItemPtr l_status = l_entry.HasItem("download_entry_status");
    if (!l_status.IsNull())
    {
        ConnectionInfo l_info = {l_entry, l_status};
        OnDownloadEntryStatusChange(l_info);
    }
}

void TransfersForm::OnUploadEntryAdded(Item* ip_entry)
{
    ItemPtr l_entry(ip_entry);
    // Uploads have no loading gate, unlike downloads, and get rows as soon as their path
    // completes.
    if (l_entry->IsRemovalUnderway() || GetUploadRow(l_entry) != nullptr)
        return;
    ItemPtr l_user = l_entry.HasItem("user");
    ItemPtr l_file = l_entry.HasItem("shared_file");
    ItemPtr l_folder = l_file.HasItem("shared_file_folder");
    // The folder comes from the shared file. An upload with no shared file, or a file without a
    // folder, gets no row.
    if (l_folder.IsNull())
        return;
    const QString l_folderText = QString::fromUtf8(ReversePathname(l_folder.AsString()).c_str());
    QTreeWidgetItem* lp_row = AddEntryRows(ui->uploadsList, s_uploadNodes, l_entry, l_user, l_folder, QString::fromLatin1(l_user.AsCStr()),
                                           l_folderText, m_expandUploadUsers, m_expandUploadFolders);
    lp_row->setText(2, QString::fromUtf8(GetFileName(l_file.HasItem("shared_file_name").AsString()).c_str()));
    lp_row->setText(7, CommafyNumber(NumberOf(l_file.HasItem("shared_file_size"))));
}

void TransfersForm::OnTransfersLoaded()
{
    m_transfersLoaded = true;
    // Rows are appended in this order, so the tree shows downloads sorted by their download order.
    const std::list<Item*> l_entries = d.GetType("download_entry")->GetItems().SortNumericBy("download_order", true);
    // Complete entries emit a signal from their status; the walk keeps its items alive.
    Data::NotificationScope l_scope(d);
    // Entries that already have rows are skipped by the guard in OnDownloadEntryAdded.
    for (Item* lp_entry : l_entries)
        OnDownloadEntryAdded(lp_entry);
}

void TransfersForm::RemoveEntryRows(const char* const* ip_nodeTypes, ItemPtr i_entry)
{
    ItemPtr l_node = i_entry.HasItem(ip_nodeTypes[2]);
    QTreeWidgetItem* lp_row = NodeRow(l_node);
    if (lp_row == nullptr)
        return;
    // The parent is read before the entry row is deleted, because it cannot be reached afterwards.
    QTreeWidgetItem* lp_folderRow = lp_row->parent();
    const bool l_download = ip_nodeTypes == s_downloadNodes;
    // The sums and bars let go of the row before it is deleted. If this is the row's last entry,
    // the sums drop the parent summaries too.
    SumsOf(l_download).RemoveEntry(lp_row);
    TransferBars& l_bars = BarsOf(lp_row->treeWidget());
    l_bars.Forget(lp_row);
    delete lp_row;
    l_node.Remove();

    // The cascade stops at the first parent that still has children. A folder row is removed only
    // when its last entry goes, and a user row only when its last folder goes.
    if (lp_folderRow == nullptr || lp_folderRow->childCount() != 0)
        return;
    QTreeWidgetItem* lp_userRow = lp_folderRow->parent();
    // The node is looked up before the row is deleted, while the address still names a live row.
    ItemPtr l_folderNode = RowNode(ip_nodeTypes[1], lp_folderRow);
    l_bars.Forget(lp_folderRow);
    delete lp_folderRow;
    if (!l_folderNode.IsNull())
        l_folderNode.Remove();

    if (lp_userRow == nullptr || lp_userRow->childCount() != 0)
        return;
    ItemPtr l_userNode = RowNode(ip_nodeTypes[0], lp_userRow);
    l_bars.Forget(lp_userRow);
    delete lp_userRow;
    if (!l_userNode.IsNull())
        l_userNode.Remove();
}

void TransfersForm::OnDownloadEntryRemoved(Item* ip_entry)
{
    RemoveEntryRows(s_downloadNodes, ip_entry);
}

void TransfersForm::OnUploadEntryRemoved(Item* ip_entry)
{
    RemoveEntryRows(s_uploadNodes, ip_entry);
}

void TransfersForm::OnUserOnline(Item* ip_user)
{
    // Only the downloads tree shows online state; upload user rows keep the plain name.
    if (QTreeWidgetItem* lp_row = NodeRow(ItemPtr(ip_user).HasItem(s_downloadNodes[0])))
        lp_row->setText(0, QString::fromLatin1(ip_user->AsCStr()));
}

void TransfersForm::OnUserOffline(Item* ip_user)
{
    if (QTreeWidgetItem* lp_row = NodeRow(ItemPtr(ip_user).HasItem(s_downloadNodes[0])))
        lp_row->setText(0, QString::fromLatin1(ip_user->AsCStr()) + " [offline]");
}

void TransfersForm::OnDownloadPlaceInLine(Item* ip_entry)
{
    ItemPtr l_entry(ip_entry);
    if (QTreeWidgetItem* lp_row = GetDownloadRow(l_entry))
        lp_row->setText(8, QString::fromLatin1(l_entry.HasItem("place_in_line").AsCStr()));
}

// ---------------------------------------------------------------------------
// Look-ups

namespace
{
    // The user row above a row of the tree whose node types are given.
    QTreeWidgetItem* UserRowAbove(const char* const* ip_nodeTypes, QTreeWidgetItem* ip_row)
    {
        if (ip_row == nullptr)
            return nullptr;
        const Value l_address(ip_row);
        // The level is found from which node type holds this address: 0 for user, 1 for folder, 2
        // for entry. Climbing that many parents reaches the user row; an entry row, for example,
        // climbs twice. A row of the other tree matches no type and gives null.
        for (int l_level = 0; l_level < 3; ++l_level)
            if (!d.GetType(ip_nodeTypes[l_level])->HasItem(l_address).IsNull())
            {
                QTreeWidgetItem* lp_row = ip_row;
                for (int l_up = 0; l_up < l_level && lp_row != nullptr; ++l_up)
                    lp_row = lp_row->parent();
                return lp_row;
            }
        return nullptr;
    }
}

QTreeWidgetItem* TransfersForm::GetDownloadNodeUserNode(QTreeWidgetItem* ip_row)
{
    return UserRowAbove(s_downloadNodes, ip_row);
}

QTreeWidgetItem* TransfersForm::GetUploadNodeUserNode(QTreeWidgetItem* ip_row)
{
    return UserRowAbove(s_uploadNodes, ip_row);
}

namespace
{
    ItemSet NodeEntryItems(const char* const* ip_nodeTypes, const char* ip_entryType, QTreeWidgetItem* ip_row)
    {
        ItemSet l_entries;
        if (ip_row == nullptr)
            return l_entries;
        const Value l_address(ip_row);
        // A user row collects the entries under all its folders, a folder row its own entries, and
        // an entry row its single entry. Because the result is a set, each entry appears once.
        if (ItemPtr l_user = d.GetType(ip_nodeTypes[0])->HasItem(l_address); !l_user.IsNull())
        {
            for (Item* lp_folder : l_user.GetItems(ip_nodeTypes[1]))
                for (Item* lp_node : ItemPtr(lp_folder).GetItems(ip_nodeTypes[2]))
                    if (ItemPtr l_entry = ItemPtr(lp_node).HasItem(ip_entryType); !l_entry.IsNull())
                        l_entries.set.insert(l_entry);
        }
        else if (ItemPtr l_folder = d.GetType(ip_nodeTypes[1])->HasItem(l_address); !l_folder.IsNull())
        {
            for (Item* lp_node : l_folder.GetItems(ip_nodeTypes[2]))
                if (ItemPtr l_entry = ItemPtr(lp_node).HasItem(ip_entryType); !l_entry.IsNull())
                    l_entries.set.insert(l_entry);
        }
        else if (ItemPtr l_node = d.GetType(ip_nodeTypes[2])->HasItem(l_address); !l_node.IsNull())
        {
            if (ItemPtr l_entry = l_node.HasItem(ip_entryType); !l_entry.IsNull())
                l_entries.set.insert(l_entry);
        }
        return l_entries;
    }
}

ItemSet TransfersForm::GetNodeDownloadEntryItems(QTreeWidgetItem* ip_row)
{
    return NodeEntryItems(s_downloadNodes, "download_entry", ip_row);
}

ItemSet TransfersForm::GetNodeUploadEntryItems(QTreeWidgetItem* ip_row)
{
    return NodeEntryItems(s_uploadNodes, "upload_entry", ip_row);
}

// ---------------------------------------------------------------------------
// Controls

void TransfersForm::OnUploadSpeedLimitCheckStateChanged(int i_state)
{
    // The partially checked state changes nothing; only fully checked or unchecked reach the
    // manager.
    if (i_state == Qt::Checked)
        transferQueueManager->EnableUploadSpeedLimit(true);
    else if (i_state == Qt::Unchecked)
        transferQueueManager->EnableUploadSpeedLimit(false);
}

void TransfersForm::OnUploadSpeedLimitSpinValueChanged(int i_value)
{
    // A value of 0 unchecks the box and any other value checks it. Through the checkbox handler,
    // this switches the limit off or on before the new value is set.
    ui->uploadLimitCheckBox->setChecked(i_value != 0);
    transferQueueManager->SetUploadSpeedLimit(i_value);
}

void TransfersForm::OnUploadSlotsSpinValueChanged(int i_value)
{
    transferQueueManager->SetUploadSlots(i_value);
}

// Nothing is done when the tab changes.
void TransfersForm::OnCurrentTabChanged(int) {}

void TransfersForm::OnDownloadComplete(ItemPtr i_download)
{
    // The setting is read when the queued call runs, not when the download completed.
    if (!IsSettingOn("clear_complete_downloads"))
        return;
    // Queued: the entry may have gone meanwhile, so it is looked for before it is read.
    if (!d.GetType("download_entry")->Holds(i_download) || i_download->IsRemovalUnderway())
        return;
    // The status is read again because it may have changed between the signal and this call; only
    // an entry that is still complete is removed.
    if (i_download.HasItem("download_entry_status").AsString() == "complete")
        transferQueueManager->RemoveDownload(i_download);
}
