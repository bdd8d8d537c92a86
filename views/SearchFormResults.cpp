// The rows of a results tree: placing one result under its user and folder rows,
// and the tab's text filter.

#include "views/SearchForm.h"

#include "data/Utils.h"
#include "shares/SharedFoldersManager.h"
#include "views/SearchResultListItem.h"
#include "views/SearchResultsForm.h"

#include <QLineEdit>
#include <QTreeWidget>

namespace
{
    // Paths and file names are read as UTF-8, and user names as Latin-1 (FromLatin1).
    QString FromUtf8(const std::string& i_text)
    {
        return QString::fromUtf8(i_text.data(), qsizetype(i_text.size()));
    }

    QString FromLatin1(const std::string& i_text)
    {
        return QString::fromLatin1(i_text.data(), qsizetype(i_text.size()));
    }

    QStringList FilterTerms(const QString& i_text)
    {
        // Splitting on spaces and dropping empty parts turns "  a  b " into ["a", "b"]. A text of
        // only spaces gives no terms, which matches every row.
        return i_text.split(' ', Qt::SkipEmptyParts);
    }

    bool HasSetting(ItemPtr i_widgetItem, const char* ip_setting)
    {
        ItemPtr l_value = i_widgetItem.HasItem(ip_setting);
        // A setting counts only when its value is "yes"; a missing link means off.
        return !l_value.IsNull() && l_value->GetValue() == "yes";
    }
}

void SearchForm::OnSearchResult(ItemPtr i_formItem, ItemPtr i_searchResult)
{
    SearchResultsForm* lp_form = i_formItem.AsPointer<SearchResultsForm>();
    QTreeWidget* lp_tree = lp_form->searchResults();
    ItemPtr l_results = i_searchResult.HasItem("search_results");
    ItemPtr l_user = l_results.HasItem("user");
    ItemPtr l_folder = i_searchResult.HasItem("search_result_file_folder");
    // A result without a user or a folder is dropped and gets no row.
    if (l_user.IsNull() || l_folder.IsNull())
        return;

    // This is the user node tied to both this tab and this user; a null node means the user has no
    // row in this tab yet, so each user gets one row per tab.
    ItemPtr l_userNode = d.GetItem(i_formItem, l_user, "search_results_user_node");
    SearchResultListItem* lp_userRow;
    if (l_userNode.IsNull())
    {
        lp_userRow = new SearchResultListItem(lp_tree);
        lp_userRow->setText(0, FromLatin1(l_user->GetValue()));
        l_userNode = d.GetType("search_results_user_node")->GetItem(lp_userRow);
        l_userNode.Connect(i_formItem);
        // Both links are needed: the next reply from this user finds the row through them, and a
        // double-click on a user row walks from this node down to its files.
        l_userNode.Connect(l_user);
        // Later replies of the same user leave these cells as they are.
        ItemPtr l_available = l_results.HasItem("search_results_user_available");
        // Column 1 shows "Y" for a free slot and otherwise the queue length, which is what
        // SearchResultListItem sorts on.
        if (!l_available.IsNull() && l_available->GetValue() == "yes")
            lp_userRow->setText(1, "Y");
        else
            lp_userRow->setText(1, FromLatin1(l_results.HasItem("search_results_uploads_in_queue").AsString()));
        lp_userRow->setTextAlignment(1, Qt::AlignHCenter);
        const long long l_speed = l_results.HasItem("search_results_user_speed").AsInt64();
        if (l_speed != 0)
            lp_userRow->setText(2, QString::number(double(l_speed) * (1.0 / 1024), 'f', 1));
    }
    else
        lp_userRow = l_userNode.AsPointer<SearchResultListItem>();

    // Folder nodes are keyed by user node and folder, so the same path from two users gets two
    // folder rows.
    ItemPtr l_folderNode = d.GetItem(l_userNode, l_folder, "search_results_folder_node");
    SearchResultListItem* lp_folderRow;
    if (l_folderNode.IsNull())
    {
        lp_folderRow = new SearchResultListItem(lp_userRow);
        lp_folderRow->setText(3, FromUtf8(ReversePathname(l_folder->GetValue())));
        l_folderNode = d.GetType("search_results_folder_node")->GetItem(lp_folderRow);
        l_folderNode.Connect(l_userNode);
        l_folderNode.Connect(l_folder);
    }
    else
        lp_folderRow = l_folderNode.AsPointer<SearchResultListItem>();

    // Each call adds a new file row, so a result delivered twice shows twice.
    SearchResultListItem* lp_fileRow = new SearchResultListItem(lp_folderRow);
    lp_fileRow->setText(4, FromUtf8(i_searchResult.HasItem("search_result_file_name").AsString()));
    lp_fileRow->setText(5, CommafyNumber(i_searchResult.HasItem("search_result_file_size").AsInt64()));
    if (sharedFoldersManager != nullptr)
        lp_fileRow->setText(6, sharedFoldersManager->GetFileItemDisplayString(i_searchResult));

    // Expansion follows the tab's settings as rows arrive, so later rows match a toggle made
    // earlier.
    if (HasSetting(i_formItem, "expand_users"))
        lp_userRow->setExpanded(true);
    if (HasSetting(i_formItem, "expand_folders"))
        lp_folderRow->setExpanded(true);

    ItemPtr l_resultNode = d.GetType("search_result_node")->GetItem(lp_fileRow);
    l_resultNode.Connect(i_searchResult);
    // The link to the folder node lets folder downloads and double-clicks walk from a folder to
    // its files.
    l_resultNode.Connect(l_folderNode);

    // A result that fails the filter hides its folder and user only when it is
    // their only row: rows that show other results keep their visibility.
    const QString l_folderText = lp_folderRow->text(3);
    const QString l_fileText = lp_fileRow->text(4);
    // A term passes if the folder text or the file name holds it, case aside. For example, the
    // filter "rock live" shows a file "live.mp3" in a folder "Rock".
    for (const QString& l_term : FilterTerms(lp_form->filterEdit()->text()))
    {
        if (l_folderText.contains(l_term, Qt::CaseInsensitive) || l_fileText.contains(l_term, Qt::CaseInsensitive))
            continue;
        lp_fileRow->setHidden(true);
        if (lp_folderRow->childCount() == 1)
        {
            lp_folderRow->setHidden(true);
            if (lp_userRow->childCount() == 1)
                lp_userRow->setHidden(true);
        }
        return;
    }
    // A matching result shows its folder and user again, even where an earlier filter had hidden
    // them.
    lp_fileRow->setHidden(false);
    lp_folderRow->setHidden(false);
    lp_userRow->setHidden(false);
}

void SearchForm::OnFilterTextChanged(QString i_text)
{
    SearchResultsForm* lp_form = nullptr;
    // The sender is the filter edit inside a tab, so the tab is found by walking up its parents; a
    // sender outside any tab is ignored.
    for (QObject* lp_object = sender(); lp_object != nullptr && lp_form == nullptr; lp_object = lp_object->parent())
        lp_form = qobject_cast<SearchResultsForm*>(lp_object);
    if (lp_form == nullptr)
        return;
    const QStringList l_terms = FilterTerms(i_text);
    QTreeWidget* lp_tree = lp_form->searchResults();
    for (int l_user = 0; l_user < lp_tree->topLevelItemCount(); ++l_user)
    {
        QTreeWidgetItem* lp_userRow = lp_tree->topLevelItem(l_user);
        bool l_showUser = false;
        for (int l_folder = 0; l_folder < lp_userRow->childCount(); ++l_folder)
        {
            QTreeWidgetItem* lp_folderRow = lp_userRow->child(l_folder);
            // Terms the folder text carries hold for every file under it.
            QStringList l_open;
            // Example: with the terms "jazz live" and a folder "Jazz", a file under it needs only
            // "live".
            for (const QString& l_term : l_terms)
                if (!lp_folderRow->text(3).contains(l_term, Qt::CaseInsensitive))
                    l_open << l_term;
            bool l_showFolder = false;
            for (int l_file = 0; l_file < lp_folderRow->childCount(); ++l_file)
            {
                QTreeWidgetItem* lp_fileRow = lp_folderRow->child(l_file);
                bool l_match = true;
                // With no terms left, l_match stays true, so an empty filter shows every row.
                for (const QString& l_term : l_open)
                    if (!lp_fileRow->text(4).contains(l_term, Qt::CaseInsensitive))
                    {
                        l_match = false;
                        break;
                    }
                lp_fileRow->setHidden(!l_match);
                l_showFolder = l_showFolder || l_match;
            }
            // A folder with no visible file is hidden, and so is a user with no visible folder.
            lp_folderRow->setHidden(!l_showFolder);
            l_showUser = l_showUser || l_showFolder;
        }
        lp_userRow->setHidden(!l_showUser);
    }
}

QTreeWidgetItem* SearchForm::GetNodeUserNode(QTreeWidgetItem* ip_node)
{
    QTreeWidgetItem* lp_row = ip_node;
    // This walks up to the top-level row; a null row gives null.
    while (lp_row != nullptr && lp_row->parent() != nullptr)
        lp_row = lp_row->parent();
    return lp_row;
}
