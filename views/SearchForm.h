#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>

#include <string>

#include "data/Data.h"
#include "data/DataSaver.h"

class QTreeWidget;
class QTreeWidgetItem;
class SearchResultsForm;
class Ui_SearchForm;

// The Search tab: the search line, one results tab per search and the wish-list
// panel. Every tab and every row is tied into the graph by a node item valued by
// its address, so code goes from an item to its row and back through the graph.
// Init needs wish_list_item, download_entry, gp_server, peerMessenger, actionBar
// and dataSaver.
class SearchForm : public QWidget, public DataHandler, public DataLoadedEventHandler
{
    Q_OBJECT

public:
    explicit SearchForm(QWidget* ip_parent = nullptr);
    ~SearchForm() override;

    void Init();
    void DataLoaded() override;

    // Opens a tab for the request, or, for a wish-list search whose wish item has a
    // tab already, adds the request to that tab.
    void CreateSearchForm(unsigned int i_req, std::string i_search, bool i_wishListSearch);
    // Places one result in the tree of the tab whose widget item is given.
    void OnSearchResult(ItemPtr i_formItem, ItemPtr i_searchResult);
    // The user row above any row of a results tree (the row itself for a user row).
    QTreeWidgetItem* GetNodeUserNode(QTreeWidgetItem* ip_node);

    void OnWishListItemAdded(Item* ip_item);
    void OnWishListItemRemoved(Item* ip_item);

    // How long after the first reply of a burst its tab is sorted, in milliseconds.
    // One value for every tab; tests hold it open and end it themselves.
    static constexpr int DEFAULT_SORT_DELAY_MS = 1000;
    static void SetSortDelayMs(int i_milliseconds);

public slots:
    void OnSearchEntered();
    void OnSearchRequest(uint i_req, std::string i_search, bool i_wishListSearch);
    void OnUserSearchResults(ItemPtr i_searchResults);
    void OnTabCloseRequested(int i_tabIndex);
    void OnFilterTextChanged(QString i_text);
    void OnActionBarTriggered(std::string i_action);
    void OnResultDoubleClicked(QTreeWidgetItem* ip_result, int i_column);
    void OnSearchResultsContextMenuRequested(QPoint i_point);
    void OnWishListItemCheckStateChanged(int i_state);

private:
    void DeclareTypes();
    void DeclareActions();
    void SetUpWishList();
    void PrepareResultsTree(QTreeWidget* ip_tree);

    // The tab the toolbar's "widget" key names, if it is still open.
    SearchResultsForm* KeyedForm();
    // The current page, if it is a results tab.
    SearchResultsForm* CurrentForm();
    void SetExpansion(SearchResultsForm* ip_form, const char* ip_setting);
    void DownloadSelectedFile(SearchResultsForm* ip_form);
    void DownloadSelectedFolder(SearchResultsForm* ip_form);
    void ToggleWishList(SearchResultsForm* ip_form);
    void SetAllWishListItems(bool i_checked);
    void RemoveSelectedWishListItem();

    Ui_SearchForm* ui;
};
