#pragma once

#include "data/Data.h"

#include <QStringList>
#include <QWidget>

#include <string>

class QTreeWidgetItem;
class Ui_ShareForm;

// One browse tab: the folders of one received share list as a tree, the files of the
// current folder beside it, a filter, and downloads of files or whole folders.
class ShareForm : public QWidget
{
    Q_OBJECT

public:
    ShareForm(Item* ip_shareItem, QWidget* ip_parent);
    ~ShareForm() override;

    // Removes the share's items and this browser; the tab must be gone already.
    void Delete();

    void ExpandLevel();
    void CollapseAll();
    void ExpandAll();

    int MaxLevel() const { return m_maxLevel; }
    int ExpandedLevel() const { return m_expandLevel; }

    // Whether a row stays visible under the words; hides or shows it and its children.
    bool FilterFolderNode(QTreeWidgetItem* ip_row, QStringList& io_words);
    // Queues every file of the folder and of every folder below it; i_depth is how far
    // below the chosen folder this one lies, and keeps the local folders apart.
    void DownloadFolder(ItemPtr i_folder, int i_depth);

public slots:
    void OnCurrentItemChanged(QTreeWidgetItem* ip_current, QTreeWidgetItem* ip_previous);
    void OnFileItemChanged(QTreeWidgetItem* ip_current, QTreeWidgetItem* ip_previous);
    void OnActionBarTriggered(std::string i_action);
    void OnFilterTextChanged(QString i_text);

protected:
    void showEvent(QShowEvent* ip_event) override;

private:
    // The share this browser shows, reached through its own tab item: null once a
    // newer list of the same user has replaced it (mp_shareItem is gone then).
    ItemPtr Share() const;
    ItemPtr FolderOfRow(QTreeWidgetItem* ip_row) const;
    void ClearFileList();
    void BuildFolderTree();
    void SetExpandLevelText();
    bool IsCurrentPage() const;

    Ui_ShareForm* ui;
    Item* mp_shareItem;
    int m_maxLevel;
    int m_expandLevel;
};
