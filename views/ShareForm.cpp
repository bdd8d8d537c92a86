/*
 * Shows one peer's shared folders as a tree and the current folder's files as a flat list, filters
 * both by space-separated words, and queues downloads of one file or a whole folder subtree.
 * Construction links the form to its share item through a tab item, builds the tree once and posts
 * an event. Rows reach their data through node items valued by the row pointer, and the file nodes
 * are removed whenever the list is cleared. Deep folder trees are walked with explicit stacks
 * rather than recursion. Delete removes the share data, the tab item and the nodes, then deletes
 * the form itself.
 */
#include "views/ShareForm.h"

#include "ui_ShareForm.h"

#include "app/ActionSetToolBar.h"
#include "app/EventToolBar.h"
#include "data/Utils.h"
#include "server/Settings.h"
#include "shares/SharedFoldersManager.h"
#include "transfers/TransferQueueManager.h"

#include <QTabWidget>
#include <QTreeWidgetItem>

#include <algorithm>
#include <utility>
#include <vector>

namespace
{
    QString FromUtf8(ItemPtr i_item)
    {
        const std::string l_text = i_item.AsString();
        return QString::fromUtf8(l_text.data(), qsizetype(l_text.size()));
    }

    // The words that none of the texts holds, case aside.
    QStringList WordsNotIn(const QStringList& i_words, const QStringList& i_texts)
    {
        // Example: the words ["rock", "live"] against the texts ["Rock"] leave ["live"].
        QStringList l_left;
        for (const QString& l_word : i_words)
        {
            bool l_found = false;
            for (const QString& l_text : i_texts)
                if (l_text.contains(l_word, Qt::CaseInsensitive))
                {
                    l_found = true;
                    break;
                }
            if (!l_found)
                l_left << l_word;
        }
        return l_left;
    }

    bool HoldsAll(const QString& i_text, const QStringList& i_words)
    {
        // An empty word list returns true, so an empty filter keeps every file.
        for (const QString& l_word : i_words)
            if (!i_text.contains(l_word, Qt::CaseInsensitive))
                return false;
        return true;
    }

    QTreeWidgetItem* RowOf(ItemPtr i_folder)
    {
        // This is null for a folder that has no row yet.
        return i_folder.HasItem("user_share_folder_node").AsPointer<QTreeWidgetItem>();
    }
}

ShareForm::ShareForm(Item* ip_shareItem, QWidget* ip_parent)
    : QWidget(ip_parent), ui(new Ui_ShareForm), mp_shareItem(ip_shareItem), m_maxLevel(0), m_expandLevel(0)
{
    ui->setupUi(this);
    connect(ui->folderTree, &QTreeWidget::currentItemChanged, this, &ShareForm::OnCurrentItemChanged);
    connect(ui->fileList, &QTreeWidget::currentItemChanged, this, &ShareForm::OnFileItemChanged);
    connect(ui->filterEdit, &QLineEdit::textChanged, this, &ShareForm::OnFilterTextChanged);

    ui->folderTree->setHeaderLabels({"Folder"});
    actionBar->RegisterWidget(ui->folderTree, "share_folders");
    actionBar->RegisterWidget(ui->fileList, "share_files");

    ui->fileList->setHeaderLabels({"File", "Size", "Attributes"});
    ui->fileList->setColumnWidth(0, 200);
    ui->fileList->setColumnWidth(1, 70);
    ui->fileList->header()->setStretchLastSection(true);
    // A flat list: no room for branch marks.
    ui->fileList->setRootIsDecorated(false);

    // Share() reads the share back through this tab item, so the item must exist before anything
    // calls Share().
    ItemPtr(d.GetType("user_share_tab")->GetItem(Value(this))).Connect(mp_shareItem);

    BuildFolderTree();

    const std::string l_user = ItemPtr(mp_shareItem).HasItem("user").AsString();
    // The event is tied to the folder tree, which showEvent uses to remove it.
    if (eventToolBar != nullptr)
        eventToolBar->AddEvent(QString::fromLatin1(l_user.data(), qsizetype(l_user.size())), ":/icons/browse_icon", ui->folderTree);

    // Every ShareForm connects to the same toolbar signal, which is why OnActionBarTriggered
    // checks IsCurrentPage.
    connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &ShareForm::OnActionBarTriggered);
    m_expandLevel = 0;
}

ShareForm::~ShareForm()
{
    delete ui;
}

void ShareForm::BuildFolderTree()
{
    ItemPtr l_share(mp_shareItem);
    // Byte order puts every parent path before the paths below it.
    const std::list<Item*> l_folders = l_share.GetItems("user_share_folder").SortAlphabeticBy("user_share_folder_name", true);
    Type* lp_names = d.GetType("user_share_folder_name");
    Type* lp_nodes = d.GetType("user_share_folder_node");

    // m_maxLevel counts the rows above the deepest row: a top-level row adds nothing, and a child
    // of a top-level row makes it 1.
    m_maxLevel = 0;
    ui->folderTree->setUpdatesEnabled(false);
    for (Item* lp_folder : l_folders)
    {
        const std::string l_path = ItemPtr(lp_folder).HasItem("user_share_folder_name").AsString();
        // When GetParentFolder returns the path itself, the folder is placed at top level.
        const std::string l_parentPath = GetParentFolder(l_path);

        QTreeWidgetItem* lp_parentRow = nullptr;
        if (l_parentPath != l_path)
        {
            // The parent is found by its name item and then among this share's folders with that
            // name. If it has no row, the folder goes to the top level.
            ItemPtr l_parentName = lp_names->HasItem(l_parentPath);
            if (!l_parentName.IsNull())
                // A hostile list may name one folder twice; either row will do.
                for (Item* lp_parent : d.GetItems(l_share, l_parentName, "user_share_folder"))
                    if ((lp_parentRow = RowOf(lp_parent)) != nullptr)
                        break;
        }

        QTreeWidgetItem* lp_row;
        if (lp_parentRow != nullptr)
        {
            lp_row = new QTreeWidgetItem(lp_parentRow);
            int l_level = 0;
            // Example: a parent that is a top-level row counts once, so the new row's level is 1.
            for (QTreeWidgetItem* lp_above = lp_parentRow; lp_above != nullptr; lp_above = lp_above->parent())
                ++l_level;
            m_maxLevel = std::max(m_maxLevel, l_level);
        }
        else
            lp_row = new QTreeWidgetItem(ui->folderTree);
        const std::string l_name = GetFileName(l_path);
        lp_row->setText(0, QString::fromUtf8(l_name.data(), qsizetype(l_name.size())));

        // The node item is valued by the row pointer; FolderOfRow follows it back to the folder.
        ItemPtr(lp_nodes->GetItem(Value(lp_row))).Connect(lp_folder);
    }
    if (IsSettingOn("expand_new_shares"))
        ui->folderTree->expandAll();
    ui->folderTree->setUpdatesEnabled(true);
}

ItemPtr ShareForm::Share() const
{
    // This is null when the tab item or its share is gone.
    return d.GetType("user_share_tab")->HasItem(Value(this)).HasItem("user_share");
}

ItemPtr ShareForm::FolderOfRow(QTreeWidgetItem* ip_row) const
{
    if (ip_row == nullptr)
        return ItemPtr();
    return d.GetType("user_share_folder_node")->HasItem(Value(ip_row)).HasItem("user_share_folder");
}

void ShareForm::ClearFileList()
{
    Type* lp_nodes = d.GetType("user_share_file_node");
    // The nodes are looked up while their rows still exist; clear() then deletes the rows.
    for (int l_row = 0; l_row < ui->fileList->topLevelItemCount(); ++l_row)
    {
        ItemPtr l_node = lp_nodes->HasItem(Value(ui->fileList->topLevelItem(l_row)));
        if (!l_node.IsNull())
            l_node.Remove();
    }
    ui->fileList->clear();
}

void ShareForm::OnCurrentItemChanged(QTreeWidgetItem* ip_current, QTreeWidgetItem*)
{
    // The list is rebuilt from scratch for each current row, and a null or unmapped row leaves it
    // empty.
    ClearFileList();
    ItemPtr l_folder = FolderOfRow(ip_current);
    if (l_folder.IsNull())
        return;

    // A word in the current folder's name or any ancestor's name counts as matched, as in
    // FilterFolderNode. For "Music/Jazz" with the filter "jazz live", files need only "live".
    QStringList l_rowTexts;
    for (QTreeWidgetItem* lp_row = ip_current; lp_row != nullptr; lp_row = lp_row->parent())
        l_rowTexts << lp_row->text(0);
    const QStringList l_words = WordsNotIn(ui->filterEdit->text().split(' ', Qt::SkipEmptyParts), l_rowTexts);

    Type* lp_nodes = d.GetType("user_share_file_node");
    QList<QTreeWidgetItem*> l_rows;
    // Files go in name order and are added in a single call.
    for (Item* lp_file : l_folder.GetItems("user_share_file").SortAlphabeticBy("user_share_file_name", true))
    {
        ItemPtr l_file(lp_file);
        const QString l_name = FromUtf8(l_file.HasItem("user_share_file_name"));
        if (!HoldsAll(l_name, l_words))
            continue;
        auto* lp_row = new QTreeWidgetItem(
            {l_name, CommafyNumber(l_file.HasItem("user_share_file_size").AsInt64()),
             sharedFoldersManager != nullptr ? sharedFoldersManager->GetFileItemDisplayString(l_file) : QString()});
        ItemPtr(lp_nodes->GetItem(Value(lp_row))).Connect(l_file);
        l_rows << lp_row;
    }
    ui->fileList->addTopLevelItems(l_rows);
}

void ShareForm::OnFileItemChanged(QTreeWidgetItem*, QTreeWidgetItem*) {}

void ShareForm::OnFilterTextChanged(QString i_text)
{
    // Each top-level folder subtree is filtered on its own; the list of the current folder is not
    // rebuilt here.
    QStringList l_words = i_text.split(' ', Qt::SkipEmptyParts);
    for (int l_row = 0; l_row < ui->folderTree->topLevelItemCount(); ++l_row)
        FilterFolderNode(ui->folderTree->topLevelItem(l_row), l_words);
}

bool ShareForm::FilterFolderNode(QTreeWidgetItem* ip_row, QStringList& io_words)
{
    // A peer chooses how deep its folders nest, so the rows still open are kept here
    // rather than in nested calls. A row is settled once all its children are.
    struct OpenRow
    {
        QTreeWidgetItem* mp_row;
        // A word in a folder's name counts for everything below it.
        QStringList m_left;
        int m_nextChild;
        bool m_visible;
    };
    // A folder shows when its own and its ancestors' names hold every word, or when one of its own
    // files holds every word left. A visible child can still reveal it later.
    auto l_open = [this](QTreeWidgetItem* ip_opened, const QStringList& i_words) {
        OpenRow l_row{ip_opened, WordsNotIn(i_words, {ip_opened->text(0)}), 0, false};
        l_row.m_visible = l_row.m_left.isEmpty();
        if (!l_row.m_visible)
            for (Item* lp_file : FolderOfRow(ip_opened).GetItems("user_share_file"))
                if (HoldsAll(FromUtf8(ItemPtr(lp_file).HasItem("user_share_file_name")), l_row.m_left))
                {
                    l_row.m_visible = true;
                    break;
                }
        return l_row;
    };

    std::vector<OpenRow> l_rows;
    l_rows.push_back(l_open(ip_row, io_words));
    for (;;)
    {
        // l_row is not used after the push_back below, because that push may move the vector's
        // elements.
        OpenRow& l_row = l_rows.back();
        // Every child, so that none keeps the visibility of an earlier filter.
        if (l_row.m_nextChild < l_row.mp_row->childCount())
        {
            OpenRow l_child = l_open(l_row.mp_row->child(l_row.m_nextChild++), l_row.m_left);
            l_rows.push_back(std::move(l_child));
            continue;
        }

        // The flag is copied because pop_back destroys the entry it lives in.
        const bool l_visible = l_row.m_visible;
        // Hiding the current folder also empties the file list.
        if (!l_visible && ui->folderTree->currentItem() == l_row.mp_row)
            ClearFileList();
        l_row.mp_row->setHidden(!l_visible);
        l_rows.pop_back();
        if (l_rows.empty())
            return l_visible;
        // Example: with the filter "live", a folder A holding B, where B has "live.mp3", settles B
        // as visible first, which then makes A visible.
        if (l_visible)
            l_rows.back().m_visible = true;
    }
}

void ShareForm::SetExpandLevelText()
{
    actionBar->SetWidgetActionText(ui->folderTree, "expand_level",
                                   m_expandLevel == 0 ? QString("Expand Level") : QString("Expand Level [%1]").arg(m_expandLevel));
}

void ShareForm::ExpandLevel()
{
    // With m_maxLevel 2, the first press expands the top rows and the second their children too.
    // Further presses do nothing, since every row is then shown.
    if (m_expandLevel == m_maxLevel)
        return;
    ui->folderTree->expandToDepth(m_expandLevel);
    ++m_expandLevel;
    SetExpandLevelText();
}

void ShareForm::CollapseAll()
{
    ui->folderTree->collapseAll();
    // Resetting the level makes the next ExpandLevel start again from the top rows.
    m_expandLevel = 0;
    SetExpandLevelText();
}

void ShareForm::ExpandAll()
{
    ui->folderTree->expandAll();
    // The level resets here as well, so a later ExpandLevel starts from depth 0 even though
    // everything is open.
    m_expandLevel = 0;
    SetExpandLevelText();
}

bool ShareForm::IsCurrentPage() const
{
    // This stops at the nearest tab widget above the form; a form inside no tab widget is never
    // current.
    for (QWidget* lp_above = parentWidget(); lp_above != nullptr; lp_above = lp_above->parentWidget())
        if (auto* lp_tabs = qobject_cast<QTabWidget*>(lp_above))
            return lp_tabs->currentWidget() == this;
    return false;
}

void ShareForm::OnActionBarTriggered(std::string i_action)
{
    if (i_action != "download_share_folder" && i_action != "download_share_file")
        return;
    // Every browser hears the toolbar; the one on show is the one the user meant.
    if (!IsCurrentPage())
        return;
    ItemPtr l_share = Share();
    if (l_share.IsNull() || transferQueueManager == nullptr)
        return;

    if (i_action == "download_share_folder")
    {
        const QList<QTreeWidgetItem*> l_selected = ui->folderTree->selectedItems();
        // value(0) gives null for an empty selection, and FolderOfRow maps null to a null folder.
        ItemPtr l_folder = FolderOfRow(l_selected.value(0));
        // The selected folder must belong to this share.
        if (!l_folder.IsNull() && l_folder.IsConnected(l_share))
            DownloadFolder(l_folder, 0);
        return;
    }

    const QList<QTreeWidgetItem*> l_selected = ui->fileList->selectedItems();
    if (l_selected.isEmpty())
        return;
    ItemPtr l_file = d.GetType("user_share_file_node")->HasItem(Value(l_selected.first())).HasItem("user_share_file");
    ItemPtr l_folder = l_file.HasItem("user_share_folder");
    // The file's folder must belong to this share, so a file row left over from another share
    // downloads nothing.
    if (l_file.IsNull() || !l_folder.IsConnected(l_share))
        return;
    transferQueueManager->AddDownload(l_share.HasItem("user").AsString(), l_file.HasItem("user_share_file_name").AsString(),
                                      l_folder.HasItem("user_share_folder_name").AsString(),
                                      l_file.HasItem("user_share_file_size").AsInt64(), 0);
}

void ShareForm::DownloadFolder(ItemPtr i_folder, int i_depth)
{
    const std::string l_user = Share().HasItem("user").AsString();
    // Without a user name nothing is queued.
    if (l_user.empty())
        return;
    // The folders still to queue with their depth, the next one last. A peer chooses
    // how deep its folders nest, so they wait here rather than in nested calls; each
    // folder's files go first, then each subfolder's whole subtree in turn.
    std::vector<std::pair<ItemPtr, int>> l_pending{{i_folder, i_depth}};
    while (!l_pending.empty())
    {
        // The entry is copied out before pop_back destroys it.
        const auto [l_folder, l_depth] = l_pending.back();
        l_pending.pop_back();
        const std::string l_path = l_folder.HasItem("user_share_folder_name").AsString();
        for (Item* lp_file : l_folder.GetItems("user_share_file").SortAlphabeticBy("user_share_file_name", true))
        {
            ItemPtr l_file(lp_file);
            transferQueueManager->AddDownload(l_user, l_file.HasItem("user_share_file_name").AsString(), l_path,
                                              l_file.HasItem("user_share_file_size").AsInt64(), l_depth);
        }
        const std::size_t l_firstSubfolder = l_pending.size();
        for (Item* lp_child : l_folder.GetItems("user_share_folder_child"))
        {
            ItemPtr l_subfolder = ItemPtr(lp_child).HasItem("user_share_folder_parent").HasItem("user_share_folder");
            // A child entry that leads to no folder is skipped.
            if (!l_subfolder.IsNull())
                l_pending.emplace_back(l_subfolder, l_depth + 1);
        }
        // Taken from the back: the first subfolder must come out first.
        std::reverse(l_pending.begin() + std::ptrdiff_t(l_firstSubfolder), l_pending.end());
    }
}

void ShareForm::showEvent(QShowEvent* ip_event)
{
    QWidget::showEvent(ip_event);
    // Showing the browser removes the event that was tied to its folder tree.
    if (eventToolBar != nullptr)
        eventToolBar->RemoveEvent(ui->folderTree);
}

void ShareForm::Delete()
{
    ItemPtr l_share = Share();
    if (!l_share.IsNull())
    {
        ItemSet l_folders = l_share.GetItems("user_share_folder");
        // Files are reached through their folders, so they are removed before the folders are.
        l_folders.GetItems("user_share_file").Remove();
        l_folders.Remove();
        l_share.Remove();
    }
    // The rows go with the browser; so must the nodes that name them, whoever holds
    // them now.
    ItemPtr l_tab = d.GetType("user_share_tab")->HasItem(Value(this));
    if (!l_tab.IsNull())
        l_tab.Remove();
    ClearFileList();
    // This sweeps away any items left without links by the removals above.
    d.RemoveDisconnectedItems();
    // The form deletes itself last; no member may be touched after this, and callers must not use
    // the pointer again.
    delete this;
}
