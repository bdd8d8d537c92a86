// What the user does with results: the toolbar actions of a results tab, the
// double-click and the context menu on a row.

#include "views/SearchForm.h"

#include "ui_SearchForm.h"

#include "app/ActionSetToolBar.h"
#include "social/UserMenuOptions.h"
#include "transfers/TransferQueueManager.h"
#include "views/SearchResultsForm.h"

#include <QMenu>
#include <QTabWidget>
#include <QTreeWidget>

namespace
{
    // Files a download of one result; the subfolder level is always 0, so the file
    // lands under the last folder name of its remote folder.
    ItemPtr DownloadResult(ItemPtr i_result)
    {
        // The owning user is reached through the result's reply set ("search_results"), not the
        // result itself. A result missing its user, name or folder, or a missing transfer manager,
        // gives a null item and no download.
        ItemPtr l_user = i_result.HasItem("search_results").HasItem("user");
        ItemPtr l_name = i_result.HasItem("search_result_file_name");
        ItemPtr l_folder = i_result.HasItem("search_result_file_folder");
        if (l_user.IsNull() || l_name.IsNull() || l_folder.IsNull() || transferQueueManager == nullptr)
            return ItemPtr();
        return transferQueueManager->AddDownload(l_user->GetValue(), l_name->GetValue(), l_folder->GetValue(),
                                                 i_result.HasItem("search_result_file_size").AsInt64(), 0);
    }

    ItemPtr WidgetItemOf(SearchResultsForm* ip_form)
    {
        // The tab's widget item is keyed by the form's own pointer, so this is null once that item
        // is gone.
        return d.GetType("search_results_widget")->HasItem(ip_form);
    }

    // Every request of a tab has the tab's text.
    ItemPtr SearchTextOf(SearchResultsForm* ip_form)
    {
        // Only the first request is read, because every request of a tab carries the same text; a
        // tab with no request gives a null text.
        ItemSet l_requests = WidgetItemOf(ip_form).GetItems("search_request");
        if (l_requests.empty())
            return ItemPtr();
        return ItemPtr(*l_requests.begin()).HasItem("search_request_text");
    }

    // Downloads in file-name order; each is linked to the text when one is given.
    void DownloadResults(const ItemSet& i_results, ItemPtr i_searchText)
    {
        // The queue order follows this sorted list. A result whose download comes back null is
        // skipped without being linked.
        for (Item* lp_result : i_results.SortAlphabeticBy("search_result_file_name", true))
        {
            ItemPtr l_download = DownloadResult(lp_result);
            if (!l_download.IsNull() && !i_searchText.IsNull())
                l_download.Connect(i_searchText);
        }
    }

    ItemPtr NodeOf(const char* ip_type, QTreeWidgetItem* ip_row)
    {
        return d.GetType(ip_type)->HasItem(ip_row);
    }

    QTreeWidgetItem* SelectedRow(QTreeWidget* ip_tree)
    {
        const QList<QTreeWidgetItem*> l_selected = ip_tree->selectedItems();
        return l_selected.isEmpty() ? nullptr : l_selected.first();
    }
}

// The toolbar key is a string, so the widget item is looked up by that string, and its value is
// then read back as the form pointer.
SearchResultsForm* SearchForm::KeyedForm()
{
    // The key outlives the tab it names: only an open tab still has its item.
    ItemPtr l_widgetItem = d.GetType("search_results_widget")->HasItem(actionBar->GetKey("widget").toStdString());
    return l_widgetItem.IsNull() ? nullptr : l_widgetItem.AsPointer<SearchResultsForm>();
}

SearchResultsForm* SearchForm::CurrentForm()
{
    // qobject_cast returns null when the current page is not a results tab, so the download and
    // wish-list actions then do nothing.
    return qobject_cast<SearchResultsForm*>(ui->searchTabControl->currentWidget());
}

void SearchForm::OnActionBarTriggered(std::string i_action)
{
    // The download and wish-list actions act on the current page, while the order and expansion
    // actions act on the tab that the toolbar's key names.
    if (i_action == "download_search_results_file")
    {
        if (SearchResultsForm* lp_form = CurrentForm())
            DownloadSelectedFile(lp_form);
    }
    else if (i_action == "download_search_results_folder")
    {
        if (SearchResultsForm* lp_form = CurrentForm())
            DownloadSelectedFolder(lp_form);
    }
    else if (i_action == "order_by_available" || i_action == "order_by_fastest")
    {
        SearchResultsForm* lp_form = KeyedForm();
        if (lp_form == nullptr)
            return;
        // The two order actions exclude each other: the chosen one gets "[on]" and the other loses
        // it. Column 1 is the free-slot/queue cell and column 2 the speed cell, both sorted
        // descending.
        const bool l_available = i_action == "order_by_available";
        actionBar->SetWidgetActionText(lp_form, "order_by_available", l_available ? "Order by Available [on]" : "Order by Available");
        actionBar->SetWidgetActionText(lp_form, "order_by_fastest", l_available ? "Order by Fastest" : "Order by Fastest [on]");
        // SetSortingParamters only records the order, so Sort() must follow for the tree to change
        // now.
        lp_form->SetSortingParamters(l_available ? 1 : 2, Qt::DescendingOrder);
        lp_form->Sort();
    }
    else if (i_action == "expand_folders" || i_action == "expand_users")
    {
        if (SearchResultsForm* lp_form = KeyedForm())
            SetExpansion(lp_form, i_action.c_str());
    }
    else if (i_action == "add_remove_wishlist")
    {
        if (SearchResultsForm* lp_form = CurrentForm())
            ToggleWishList(lp_form);
    }
    else if (i_action == "remove_wish_list_item")
        RemoveSelectedWishListItem();
    else if (i_action == "enable_all_wish_list_items")
        SetAllWishListItems(true);
    else if (i_action == "disable_all_wish_list_items")
        SetAllWishListItems(false);
}

void SearchForm::SetExpansion(SearchResultsForm* ip_form, const char* ip_setting)
{
    // ip_setting is both the action name and the name of the setting's type, so only
    // "expand_folders" and "expand_users" fit here.
    const bool l_folders = std::string(ip_setting) == "expand_folders";
    ItemPtr l_widgetItem = WidgetItemOf(ip_form);
    ItemPtr l_value = l_widgetItem.HasItem(ip_setting);
    // This toggles the setting: it turns on only when the tab holds "no". A tab with no setting
    // link yet, or with "yes", turns off; for example, a fresh tab links "no" and shows "[off]".
    const bool l_expand = !l_value.IsNull() && l_value->GetValue() == "no";
    // One value item serves every tab: connecting the other one replaces the link.
    l_widgetItem.Connect(d.GetType(ip_setting)->GetItem(l_expand ? "yes" : "no"));
    const QString l_label = l_folders ? "Expand Folders" : "Expand Users";
    actionBar->SetWidgetActionText(ip_form, ip_setting, l_label + (l_expand ? " [on]" : " [off]"));

    QTreeWidget* lp_tree = ip_form->searchResults();
    // User rows are top level and folder rows are their children. "expand_users" changes user rows
    // only, "expand_folders" changes folder rows only, and rows the filter hides are changed too.
    for (int l_user = 0; l_user < lp_tree->topLevelItemCount(); ++l_user)
    {
        QTreeWidgetItem* lp_userRow = lp_tree->topLevelItem(l_user);
        if (!l_folders)
            lp_userRow->setExpanded(l_expand);
        else
            for (int l_folder = 0; l_folder < lp_userRow->childCount(); ++l_folder)
                lp_userRow->child(l_folder)->setExpanded(l_expand);
    }
}

void SearchForm::DownloadSelectedFile(SearchResultsForm* ip_form)
{
    QTreeWidgetItem* lp_row = SelectedRow(ip_form->searchResults());
    // Only a file row has text in column 4, so a selected user or folder row downloads nothing
    // here.
    if (lp_row == nullptr || lp_row->text(4).isEmpty())
        return;
    ItemPtr l_result = NodeOf("search_result_node", lp_row).HasItem("search_result");
    if (l_result.IsNull())
        return;
    // The single result is wrapped in a set so that it takes the same path as a folder download,
    // including the link to the search text.
    DownloadResults(ItemSet(std::set<Item*>{l_result.mp_item}), SearchTextOf(ip_form));
}

void SearchForm::DownloadSelectedFolder(SearchResultsForm* ip_form)
{
    QTreeWidgetItem* lp_row = SelectedRow(ip_form->searchResults());
    if (lp_row == nullptr)
        return;
    // A selected folder row maps straight to its node, and a selected file row maps to its folder
    // through its result node, so either downloads the whole folder. A user row matches neither
    // and does nothing.
    ItemPtr l_folderNode = NodeOf("search_results_folder_node", lp_row);
    if (l_folderNode.IsNull())
        l_folderNode = NodeOf("search_result_node", lp_row).HasItem("search_results_folder_node");
    if (l_folderNode.IsNull())
        return;
    // Through the items, so that files the filter hides come too.
    DownloadResults(l_folderNode.GetItems("search_result_node").GetItems("search_result"), SearchTextOf(ip_form));
}

void SearchForm::OnResultDoubleClicked(QTreeWidgetItem* ip_result, int)
{
    ItemSet l_results;
    // A user row gives every file of every folder under it, and a folder row gives its files. Any
    // other row is read as a file row, and an unknown row yields an empty set and no download.
    if (ItemPtr l_userNode = NodeOf("search_results_user_node", ip_result); !l_userNode.IsNull())
        l_results = l_userNode.GetItems("search_results_folder_node").GetItems("search_result_node").GetItems("search_result");
    else if (ItemPtr l_folderNode = NodeOf("search_results_folder_node", ip_result); !l_folderNode.IsNull())
        l_results = l_folderNode.GetItems("search_result_node").GetItems("search_result");
    else
        l_results = NodeOf("search_result_node", ip_result).GetItems("search_result");
    // A double-click is not a search the download should remember.
    DownloadResults(l_results, ItemPtr());
}

void SearchForm::OnSearchResultsContextMenuRequested(QPoint i_point)
{
    // Every results tree shares this slot, so the tree is taken from the sender; a call that did
    // not come from a tree does nothing.
    auto* lp_tree = qobject_cast<QTreeWidget*>(sender());
    if (lp_tree == nullptr)
        return;
    QTreeWidgetItem* lp_row = lp_tree->itemAt(i_point);
    if (lp_row == nullptr)
        return;
    // The user name is column 0 of the top-level row, read as Latin-1, the same encoding
    // OnSearchResult used to set it.
    const std::string l_user = GetNodeUserNode(lp_row)->text(0).toLatin1().toStdString();
    QMenu l_menu;
    // exec runs a modal loop, so l_options stays in scope for as long as the menu is shown.
    UserMenuOptions l_options(&l_menu, l_user, nullptr);
    l_menu.exec(lp_tree->viewport()->mapToGlobal(i_point));
}

void SearchForm::ToggleWishList(SearchResultsForm* ip_form)
{
    ItemSet l_requests = WidgetItemOf(ip_form).GetItems("search_request");
    if (l_requests.empty())
        return;
    ItemPtr l_request = *l_requests.begin();
    ItemPtr l_text = l_request.HasItem("search_request_text");
    if (l_text.IsNull())
        return;
    Type* lp_wishType = d.GetType("wish_list_item");
    ItemPtr l_wishItem = lp_wishType->HasItem(l_text->GetValue());
    // A tab opened by a wish-list search toggles off: the wish item with the same text is removed.
    // A user search toggles on, and a wish item is made only when none exists for that text.
    if (l_request.IsConnected("wishlist_search"))
    {
        if (!l_wishItem.IsNull())
            l_wishItem.Remove();
        return;
    }
    if (!l_wishItem.IsNull())
        return;
    l_wishItem = lp_wishType->GetItem(l_text->GetValue());
    // A new wish item starts enabled and is then given its row in the panel.
    l_wishItem.NewItem("wish_list_item_enabled");
    OnWishListItemAdded(l_wishItem);
}
