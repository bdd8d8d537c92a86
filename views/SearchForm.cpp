// The search view as a whole: its types and actions, sending a search, and the
// life of the results tabs from their first request to their close.

#include "views/SearchForm.h"

#include "ui_SearchForm.h"

#include "app/ActionSetToolBar.h"
#include "app/EventToolBar.h"
#include "app/SizeManager.h"
#include "data/DelayedInvoker.h"
#include "data/gui/FocusWidget.h"
#include "peer/PeerMessenger.h"
#include "server/Server.h"
#include "views/SearchResultsForm.h"
#include "views/TabText.h"

#include <QHeaderView>
#include <QIcon>
#include <QLineEdit>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeWidget>

namespace
{
    // The wish-list panel gets this much of the splitter; the tabs the rest.
    constexpr int WISH_LIST_WIDTH = 200;

    // Shared by every results tab: SetSortDelayMs changes how long sorting waits after a burst of
    // results, for all of them at once.
    int g_sortDelayMs = SearchForm::DEFAULT_SORT_DELAY_MS;
}

void SearchForm::SetSortDelayMs(int i_milliseconds)
{
    g_sortDelayMs = i_milliseconds;
}

SearchForm::SearchForm(QWidget* ip_parent) : QWidget(ip_parent), ui(new Ui_SearchForm)
{
    ui->setupUi(this);
}

SearchForm::~SearchForm()
{
    delete ui;
}

void SearchForm::Init()
{
    // Tabs open from the server's SearchRequested signal, so a search started anywhere gets a tab.
    connect(gp_server, &Server::SearchRequested, this, &SearchForm::OnSearchRequest);
    connect(peerMessenger, &PeerMessenger::SearchResults, this, &SearchForm::OnUserSearchResults);

    // The types are declared before the wish_list_item handler and the links made below rely on
    // them.
    DeclareTypes();
    d.GetType("wish_list_item")->ItemRemovedEvent.AddHandler(
        AddDataHandler(new EventHandler<SearchForm, Item*>(this, &SearchForm::OnWishListItemRemoved)));

    connect(ui->searchTabControl, &QTabWidget::tabCloseRequested, this, &SearchForm::OnTabCloseRequested);
    connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &SearchForm::OnActionBarTriggered);

    DeclareActions();
    SetUpWishList();

    // A download remembers the text of the search that found it, across runs.
    d.GetType("search_request_text")->RelateToType(d.GetType("download_entry"), One, Many, false);
    dataSaver->AddSavedByConnectionType("search_request_text", "download_entry");

    // Wish-list rows and splitter sizes are set in DataLoaded, once saved data is in.
    dataSaver->AddDataLoadedEventHandler(this);
}

void SearchForm::DeclareTypes()
{
    // Each results tab is one item of this type, linked to many requests, since a wish-list tab
    // gathers each new run of its wish, and to at most one wish item.
    Type* lp_widget = d.NewType("search_results_widget", true, false, true);
    lp_widget->RelateToType(d.GetType("search_request"), One, Many, false);
    lp_widget->RelateToType(d.GetType("wish_list_item"), One, One, false);
    Type* lp_expandFolders = d.NewType("expand_folders", false, false, true);
    Type* lp_expandUsers = d.NewType("expand_users", false, false, true);
    // A tab links to one expand_folders and one expand_users item; the "yes" item marks the option
    // on.
    lp_widget->RelateToType(lp_expandFolders, Many, One, false);
    lp_widget->RelateToType(lp_expandUsers, Many, One, false);

    Type* lp_userNode = d.NewType("search_results_user_node", false, false, true);
    Type* lp_folderNode = d.NewType("search_results_folder_node", false, false, true);
    Type* lp_resultNode = d.NewType("search_result_node", false, false, true);
    // The nodes mirror the results tree: user nodes under a tab, folder nodes under a user node,
    // one result node per result linked to its folder node.
    lp_widget->RelateToType(lp_userNode, One, Many, true);
    lp_userNode->RelateToType(d.GetType("user"), Many, One, false);
    lp_userNode->RelateToType(lp_folderNode, One, Many, true);
    lp_folderNode->RelateToType(d.GetType("search_result_file_folder"), Many, One, false);
    lp_resultNode->RelateToType(d.GetType("search_result"), One, One, false);
    lp_resultNode->RelateToType(lp_folderNode, Many, One, false);

    Type* lp_wishNode = d.NewType("wish_list_node", true, false, true);
    Type* lp_wishBox = d.NewType("wish_list_node_checkbox", true, false, true);
    d.GetType("wish_list_item")->RelateToType(lp_wishNode, One, One, false);
    lp_wishNode->RelateToType(lp_wishBox, One, One, false);
}

void SearchForm::DeclareActions()
{
    // The order of declaration is the order of the buttons.
    actionBar->AddSetAction("search_results", "download_search_results_file", "Download File", ":/icons/transfer_icon", false);
    actionBar->AddSetAction("search_results", "download_search_results_folder", "Download Folder", ":/icons/transfer_icon", false);
    actionBar->AddSetAction("search_results", "order_by_available", "Order by Available", ":/icons/search_icon", false);
    actionBar->AddSetAction("search_results", "order_by_fastest", "Order by Fastest", ":/icons/search_icon", false);
    actionBar->AddSetAction("search_results", "expand_folders", "Expand Folders", ":/icons/search_icon", false);
    actionBar->AddSetAction("search_results", "expand_users", "Expand Users", ":/icons/search_icon", false);
    actionBar->AddSetAction("search_results", "add_remove_wishlist", "Add to Wishlist", ":/icons/wishlist_icon", false);

    actionBar->AddSetAction("wish_list", "remove_wish_list_item", "Remove Wish List Search", ":/icons/wishlist_icon", false);
    actionBar->AddSetAction("wish_list", "enable_all_wish_list_items", "Enable All Wish List Searches", ":/icons/wishlist_icon", false);
    actionBar->AddSetAction("wish_list", "disable_all_wish_list_items", "Disable All Wish List Searches", ":/icons/wishlist_icon", false);
}

void SearchForm::DataLoaded()
{
    for (Item* lp_item : d.GetType("wish_list_item")->GetItems())
        OnWishListItemAdded(lp_item);

    QList<int> l_sizes = ui->searchSplitter->sizes();
    // Only a two-pane splitter is sized: a width of 1000 gives the tabs 800 and the wish list 200.
    // These sizes are also handed to the size manager as defaults.
    if (l_sizes.size() == 2)
    {
        l_sizes[0] = width() - WISH_LIST_WIDTH;
        l_sizes[1] = WISH_LIST_WIDTH;
    }
    ui->searchSplitter->setSizes(l_sizes);
    sizeManager->RegisterSplitter("wish_list_splitter", ui->searchSplitter, l_sizes);
}

void SearchForm::OnSearchEntered()
{
    // The tab opens inside FileSearch (SearchRequested), before the line is cleared.
    gp_server->FileSearch(ui->searchEdit->text().toUtf8().toStdString(), false);
    // Cleared after the tab has opened, so the text is not lost if the search fails to start.
    ui->searchEdit->clear();
}

void SearchForm::OnSearchRequest(uint i_req, std::string i_search, bool i_wishListSearch)
{
    // A wish-list search opens its tab only when results come.
    if (i_wishListSearch)
        return;
    CreateSearchForm(i_req, i_search, false);
}

void SearchForm::CreateSearchForm(unsigned int i_req, std::string i_search, bool i_wishListSearch)
{
    // An unknown request opens no tab.
    ItemPtr l_request = d.GetType("search_request")->HasItem(i_req);
    if (l_request.IsNull())
        return;
    ItemPtr l_wishItem;
    if (i_wishListSearch)
    {
        // Never a creating look-up: it would bring a removed search back.
        l_wishItem = d.GetType("wish_list_item")->HasItem(i_search);
        if (l_wishItem.IsNull())
            return;
        // A wish with an open tab gets the new request added to that tab, so results of repeated
        // runs gather in one place.
        ItemPtr l_openTab = l_wishItem.HasItem("search_results_widget");
        if (!l_openTab.IsNull())
        {
            l_openTab.Connect(l_request);
            return;
        }
    }

    SearchResultsForm* lp_form = new SearchResultsForm(this);
    QTreeWidget* lp_tree = lp_form->searchResults();
    PrepareResultsTree(lp_tree);

    const QString l_text = QString::fromUtf8(i_search.data(), qsizetype(i_search.size()));
    ui->searchTabControl->addTab(lp_form, QIcon(i_wishListSearch ? ":/icons/wishlist_icon" : ":/icons/search_icon"), LiteralTabText(l_text));

    // GetItem, unlike HasItem, creates the item, keyed by the form, which is how later lookups
    // from the page find the tab's item.
    ItemPtr l_widgetItem = d.GetType("search_results_widget")->GetItem(lp_form);
    l_widgetItem.Connect(l_request);

    if (i_wishListSearch)
    {
        l_widgetItem.Connect(l_wishItem);
        // The event toolbar may be absent; a wish-list tab opens without the user asking, so it is
        // announced there.
        if (eventToolBar != nullptr)
            eventToolBar->AddEvent(l_text, ":/icons/wishlist_icon", lp_form);
    }

    connect(lp_tree, &QTreeWidget::itemDoubleClicked, this, &SearchForm::OnResultDoubleClicked);

    actionBar->RegisterWidget(lp_form, "search_results");
    // The widget key carries the same value the tab's item has, so actions triggered on this tab
    // can find it.
    actionBar->AddWidgetKey(lp_form, "widget", QString::fromStdString(Value(lp_form).m_value));
    if (i_wishListSearch)
        actionBar->SetWidgetActionText(lp_form, "add_remove_wishlist", "Remove from Wish List");
    // The first button texts match the tab's first state: ordered by availability, with both
    // expansions on.
    actionBar->SetWidgetActionText(lp_form, "order_by_available", "Order by Available [on]");
    actionBar->SetWidgetActionText(lp_form, "order_by_fastest", "Order by Fastest");
    actionBar->SetWidgetActionText(lp_form, "expand_folders", "Expand Folders [on]");
    actionBar->SetWidgetActionText(lp_form, "expand_users", "Expand Users [on]");

    // These links match the "[on]" texts set above.
    l_widgetItem.Connect(d.GetType("expand_folders")->GetItem("yes"));
    l_widgetItem.Connect(d.GetType("expand_users")->GetItem("yes"));

    // Column 1 is Free, descending, so users with most free slots come first, as Order by
    // Available says.
    lp_form->SetSortingParamters(1, Qt::DescendingOrder);

    // A wish-list tab opens in the background and does not take focus from what the user is doing.
    if (!i_wishListSearch)
        FocusWidget(lp_tree);

    lp_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lp_tree, &QTreeWidget::customContextMenuRequested, this, &SearchForm::OnSearchResultsContextMenuRequested);
    connect(lp_form->filterEdit(), &QLineEdit::textChanged, this, &SearchForm::OnFilterTextChanged);

    sizeManager->RegisterTreeWidget("search_results", lp_tree);
}

void SearchForm::PrepareResultsTree(QTreeWidget* ip_tree)
{
    ip_tree->setColumnCount(7);
    ip_tree->setHeaderLabels({"User", "Free", "K/s", "Folder", "File", "Size", "Attributes"});
    // Six widths for seven columns; Attributes keeps the default width.
    const int l_widths[] = {100, 40, 40, 150, 170, 70};
    for (int l_column = 0; l_column < 6; ++l_column)
        ip_tree->setColumnWidth(l_column, l_widths[l_column]);
    // The user orders the rows through the toolbar only.
    ip_tree->header()->setStretchLastSection(false);
    ip_tree->header()->setSectionsMovable(false);
    ip_tree->header()->setSectionsClickable(false);
}

void SearchForm::OnUserSearchResults(ItemPtr i_searchResults)
{
    ItemSet l_results = i_searchResults.GetItems("search_result");
    // A set no tab shows goes at once: its request stays as long as the wish does,
    // and would hold every set a peer sends for it until the end of the run.
    auto l_drop = [&] {
        l_results.Remove();
        i_searchResults.Remove();
    };
    ItemPtr l_request = i_searchResults.HasItem("search_request");
    // Results reach a tab only through their request, so a set without one has nowhere to go.
    if (l_request.IsNull())
        return l_drop();
    ItemPtr l_widgetItem = l_request.HasItem("search_results_widget");
    if (l_widgetItem.IsNull())
    {
        // Without a tab, only a wish-list request whose wish still exists and is enabled opens
        // one.
        if (!l_request.IsConnected("wishlist_search"))
            return l_drop();
        ItemPtr l_text = l_request.HasItem("search_request_text");
        if (l_text.IsNull())
            return l_drop();
        ItemPtr l_wishItem = d.GetType("wish_list_item")->HasItem(l_text->GetValue());
        if (l_wishItem.IsNull() || !l_wishItem.IsConnected("wish_list_item_enabled"))
            return l_drop();
        // The tab is opened now and looked up again, since CreateSearchForm can return without
        // creating it.
        CreateSearchForm(l_request.AsUInt(), l_text->GetValue(), true);
        l_widgetItem = l_request.HasItem("search_results_widget");
        if (l_widgetItem.IsNull())
            return l_drop();
    }

    // Each result is added to the tab's tree; sorting waits for the delayed call below.
    for (Item* lp_result : l_results)
        OnSearchResult(l_widgetItem, lp_result);
    // One sort for a burst of replies, the sort delay after the first of them.
    delayedInvoker->Invoke(l_widgetItem.AsPointer<SearchResultsForm>(), "Sort()", g_sortDelayMs);
}

void SearchForm::OnTabCloseRequested(int i_tabIndex)
{
    QWidget* lp_page = ui->searchTabControl->widget(i_tabIndex);
    if (lp_page == nullptr)
        return;
    ItemPtr l_widgetItem = d.GetType("search_results_widget")->HasItem(lp_page);
    if (l_widgetItem.IsNull())
        return;

    // The folder and file nodes can still be reached through folder texts that other
    // tabs show: take them now, so that no later row at a reused address finds them.
    ItemSet l_folderNodes = l_widgetItem.GetItems("search_results_user_node").GetItems("search_results_folder_node");
    ItemSet l_resultNodes = l_folderNodes.GetItems("search_result_node");
    // Result nodes go before the folder nodes they link to.
    l_resultNodes.Remove();
    l_folderNodes.Remove();

    // The requests are collected while the widget item still links to them, before it is removed.
    ItemSet l_requests = l_widgetItem.GetItems("search_request");
    l_widgetItem.Remove();
    ui->searchTabControl->removeTab(i_tabIndex);
    delete lp_page;

    for (Item* lp_request : l_requests)
        ItemPtr(lp_request).GetItems("search_results").Remove();
    l_requests.Remove();
    d.RemoveDisconnectedItems();
}
