// The search view in the real window, logged in to a server double: results tabs
// from the search line and from wish-list searches, the rows that peers' replies
// make, their order and filter, the toolbar actions, downloads, the context menu
// and the wish-list panel. Replies come from raw peers over messaging links.

#include "SearchViewScene.h"

#include "app/EventToolBar.h"
#include "data/DelayedInvoker.h"
#include "data/gui/FocusWidget.h"
#include "peer/PeerMessenger.h"
#include "server/Server.h"
#include "transfers/TransferQueueManager.h"
#include "views/TransfersForm.h"
#include "support/Patience.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QHeaderView>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>

using namespace SearchViewScene;

Q_DECLARE_METATYPE(QList<QStringList>)

namespace
{
    // A stored wish-list search that starts disabled.
    const QString STORED_OFF = "stored off";
    // The sorts waiting for a held-open delay to end.
    QList<QTimer*> HeldSorts()
    {
        QList<QTimer*> l_held;
        for (QTimer* lp_timer : delayedInvoker->findChildren<QTimer*>())
            if (lp_timer->isActive() && lp_timer->interval() == kHeldOpenMs)
                l_held << lp_timer;
        return l_held;
    }

    QToolBar* Bar()
    {
        return qobject_cast<QToolBar*>(ClientScene::Find("mainToolBar"));
    }

    QStringList BarTexts()
    {
        QStringList l_texts;
        for (QAction* lp_action : Bar()->actions())
            if (lp_action->isVisible() && !lp_action->text().isEmpty())
                l_texts << lp_action->text();
        return l_texts;
    }

    bool FocusIsIn(QWidget* ip_widget)
    {
        QWidget* lp_focus = QApplication::focusWidget();
        return lp_focus != nullptr && (lp_focus == ip_widget || ip_widget->isAncestorOf(lp_focus));
    }

    // Gives the widget the focus, as a click into it would, so the toolbar shows
    // its set.
    bool FocusOn(QWidget* ip_widget)
    {
        mainWindow->activateWindow();
        (void)QTest::qWaitFor([] { return mainWindow->isActiveWindow(); }, kPatientWaitMs);
        FocusWidget(ip_widget);
        // Focus on a row's check box is focus in the list.
        if (QTest::qWaitFor([ip_widget] { return FocusIsIn(ip_widget); }, kPatientWaitMs))
            return true;
        qWarning() << "focus on" << QApplication::focusWidget() << "not on" << ip_widget << ip_widget->isVisible() << ip_widget->size()
                   << ip_widget->focusPolicy();
        return false;
    }

    // Clicks the toolbar button of that text while the widget has the focus; false
    // when the bar does not show it.
    bool Click(QWidget* ip_focus, const QString& i_text)
    {
        if (!FocusOn(ip_focus))
            return false;
        QAction* lp_found = nullptr;
        (void)QTest::qWaitFor([&] {
            for (QAction* lp_action : Bar()->actions())
                if (lp_action->isVisible() && lp_action->text() == i_text)
                    lp_found = lp_action;
            return lp_found != nullptr;
        }, kPatientWaitMs);
        if (lp_found == nullptr)
        {
            qWarning() << "no" << i_text << "among" << BarTexts();
            return false;
        }
        lp_found->trigger();
        return true;
    }

    // The texts the toolbar shows while the tab's tree has the focus.
    QStringList TabBarTexts(SearchResultsForm* ip_tab)
    {
        if (!FocusOn(ip_tab->searchResults()))
            return {"<no focus>"};
        QStringList l_texts;
        (void)QTest::qWaitFor([&] {
            l_texts = BarTexts();
            return l_texts.contains("Download File");
        }, kPatientWaitMs);
        return l_texts;
    }

    // The row whose cell in that column shows the text, at any level.
    QTreeWidgetItem* RowWith(SearchResultsForm* ip_tab, int i_column, const QString& i_text)
    {
        const QList<QTreeWidgetItem*> l_rows = ip_tab->searchResults()->findItems(i_text, Qt::MatchExactly | Qt::MatchRecursive, i_column);
        return l_rows.isEmpty() ? nullptr : l_rows.first();
    }

    bool HasEvent(const QString& i_text)
    {
        for (QAction* lp_action : eventToolBar->actions())
            if (lp_action->isVisible() && lp_action->text() == i_text)
                return true;
        return false;
    }

    std::size_t Count(const char* ip_type)
    {
        return d.GetType(ip_type)->GetItemCount();
    }

    ItemPtr AddWish(const QString& i_text, bool i_enabled)
    {
        ItemPtr l_wish = d.GetType("wish_list_item")->GetItem(i_text.toUtf8().toStdString());
        if (i_enabled)
            l_wish.NewItem("wish_list_item_enabled");
        View()->OnWishListItemAdded(l_wish);
        return l_wish;
    }

    void SaveGrab(QWidget* ip_widget, const QString& i_name)
    {
        const QImage l_image = ip_widget->grab().toImage();
        QVERIFY(ClientScene::HasContent(l_image));
        QVERIFY(l_image.save(QDir::current().filePath(i_name)));
    }
}

class TestSearchView : public QObject
{
    Q_OBJECT

private:
    UserListScene::Window m_window;
    Peers m_peers;
    std::unique_ptr<QSignalSpy> mp_results;

    // Types the text into the search line and presses Return; the new tab.
    SearchResultsForm* Search(const QString& i_text)
    {
        auto* lp_edit = qobject_cast<QLineEdit*>(ClientScene::Find("searchEdit"));
        const int l_before = Tabs()->count();
        lp_edit->setText(i_text);
        ClientScene::PressEnter(lp_edit);
        return Tabs()->count() == l_before + 1 ? Tab(l_before) : nullptr;
    }

    // Sends the replies and waits until the view has had them.
    bool Deliver(const QByteArray& i_user, uint i_token, const QList<ReplyFile>& i_files, bool i_free = true, int i_speed = 0, int i_queue = 0)
    {
        const qsizetype l_before = mp_results->count();
        return m_peers.Reply(i_user, i_token, i_files, i_free, i_speed, i_queue)
               && QTest::qWaitFor([&] { return mp_results->count() > l_before; }, kPatientWaitMs);
    }

    void CloseTab(SearchResultsForm* ip_tab)
    {
        View()->OnTabCloseRequested(Tabs()->indexOf(ip_tab));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_window.Start());
        mp_results = std::make_unique<QSignalSpy>(peerMessenger, &PeerMessenger::SearchResults);
    }

    void cleanup()
    {
        while (Tabs()->count() > 0)
            View()->OnTabCloseRequested(0);
        SearchForm::SetSortDelayMs(SearchForm::DEFAULT_SORT_DELAY_MS);
    }

    void cleanupTestCase()
    {
        mp_results.reset();
        m_peers.Clear();
        m_window.Stop();
    }

    // Every ordinary search opens a tab of its own that has the focus before the
    // line is cleared; the title shows the text as typed.
    void ordinaryTabs_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::newRow("plain") << "rock" << "rock";
        QTest::newRow("empty text") << "" << "";
        QTest::newRow("ampersand shown literally") << "drum & bass" << "drum && bass";
        QTest::newRow("outside ASCII") << "Sigur Rós" << "Sigur Rós";
    }

    void ordinaryTabs()
    {
        QFETCH(QString, text);
        QFETCH(QString, title);
        // The tab must exist with the focus while the line still holds the text.
        QString l_lineAtOpen = "<no tab>";
        auto* lp_edit = qobject_cast<QLineEdit*>(ClientScene::Find("searchEdit"));
        connect(Tabs(), &QTabWidget::currentChanged, this, [&] { l_lineAtOpen = lp_edit->text(); }, Qt::SingleShotConnection);
        SearchResultsForm* lp_tab = Search(text);
        QVERIFY(lp_tab != nullptr);
        QCOMPARE(l_lineAtOpen, text);
        QCOMPARE(lp_edit->text(), QString());
        QCOMPARE(Tabs()->currentWidget(), lp_tab);
        QCOMPARE(QApplication::focusWidget(), lp_tab->searchResults());
        QCOMPARE(Tabs()->tabText(Tabs()->indexOf(lp_tab)), title);
        QVERIFY(ClientScene::SameIcon(Tabs()->tabIcon(Tabs()->indexOf(lp_tab)), QIcon(":/icons/search_icon")));
        ItemPtr l_request = d.GetType("search_request")->HasItem(TokenOf(lp_tab));
        QVERIFY(!l_request.IsNull());
        QCOMPARE(QString::fromUtf8(l_request.HasItem("search_request_text").AsString().c_str()), text);
        QVERIFY(!l_request.IsConnected("wishlist_search"));

        QCOMPARE(TabBarTexts(lp_tab), QStringList({"Download File", "Download Folder", "Order by Available [on]", "Order by Fastest",
                                                   "Expand Folders [on]", "Expand Users [on]", "Add to Wishlist"}));
        QHeaderView* lp_header = lp_tab->searchResults()->header();
        QVERIFY(!lp_header->sectionsClickable());
        QVERIFY(!lp_header->sectionsMovable());
        QVERIFY(!lp_header->stretchLastSection());
        QVERIFY(!lp_tab->searchResults()->isSortingEnabled());
        QCOMPARE(ClientScene::Rows(lp_tab->searchResults()).first(), QString("header: User|Free|K/s|Folder|File|Size|Attributes"));
    }

    // Two searches for one text: two tabs, each with its own token and results; a
    // closed tab takes its requests and result sets (so what they held shows again
    // in the other tab), later replies to it change nothing, and after the last
    // close no node of the view is left.
    void sameTextTwiceAndClose()
    {
        SearchResultsForm* lp_first = Search("twice");
        SearchResultsForm* lp_second = Search("twice");
        QVERIFY(lp_first != nullptr && lp_second != nullptr);
        const uint l_firstToken = TokenOf(lp_first);
        const uint l_secondToken = TokenOf(lp_second);
        QVERIFY(l_firstToken != l_secondToken);

        QVERIFY(Deliver("carol", l_firstToken, {{"m\\twice a.mp3", 10}}));
        QVERIFY(Deliver("carol", l_secondToken, {{"m\\twice a.mp3", 10}, {"m\\twice b.mp3", 20}}));
        QCOMPARE(Describe(lp_first), QStringList({"carol|Y", "  |||m", "    ||||twice a.mp3|10"}));
        // What carol already listed in the open first tab is left out of the second.
        QCOMPARE(Describe(lp_second), QStringList({"carol|Y", "  |||m", "    ||||twice b.mp3|20"}));

        CloseTab(lp_first);
        QCOMPARE(Tabs()->count(), 1);
        QVERIFY(d.GetType("search_request")->HasItem(l_firstToken).IsNull());
        QCOMPARE(Count("search_results_widget"), std::size_t(1));
        QCOMPARE(Count("search_results"), std::size_t(1));
        QCOMPARE(Count("search_result_node"), std::size_t(1));
        QCOMPARE(Count("search_results_folder_node"), std::size_t(1));

        const qsizetype l_before = mp_results->count();
        QVERIFY(m_peers.Reply("carol", l_firstToken, {{"m\\late.mp3", 1}}));
        QVERIFY(m_peers.Reply("carol", l_secondToken, {{"m\\twice c.mp3", 30}}));
        QTRY_COMPARE(mp_results->count(), l_before + 1);
        QCOMPARE(Describe(lp_second), QStringList({"carol|Y", "  |||m", "    ||||twice b.mp3|20", "    ||||twice c.mp3|30"}));
        // With the first tab, carol's reply that listed it is gone: the file shows now.
        QVERIFY(Deliver("carol", l_secondToken, {{"m\\twice a.mp3", 10}}));
        QVERIFY(Describe(lp_second).contains("    ||||twice a.mp3|10"));

        CloseTab(lp_second);
        for (const char* lp_type : {"search_results_widget", "search_results_user_node", "search_results_folder_node", "search_result_node",
                                    "search_request", "search_results", "search_result"})
            QVERIFY2(Count(lp_type) == 0, lp_type);
        // A page that is not a results tab stays.
        QWidget l_other;
        Tabs()->addTab(&l_other, "other");
        View()->OnTabCloseRequested(0);
        QCOMPARE(Tabs()->count(), 1);
        Tabs()->removeTab(0);
    }

    // A wish-list search opens its tab with its first results, in the background,
    // with a notification; later searches for the same wish land in that tab until
    // it is closed. Disabled and removed wishes open nothing.
    void wishListTabs()
    {
        SearchResultsForm* lp_front = Search("in front");
        QVERIFY(lp_front != nullptr);
        ItemPtr l_wish = AddWish("r&b", true);

        const uint l_first = gp_server->FileSearch("r&b", true);
        QCOMPARE(Tabs()->count(), 1);
        QVERIFY(Deliver("carol", l_first, {{"w\\one.mp3", 1}}));
        QCOMPARE(Tabs()->count(), 2);
        SearchResultsForm* lp_wishTab = Tab(1);
        QCOMPARE(Tabs()->currentWidget(), lp_front);
        QCOMPARE(Tabs()->tabText(1), QString("r&&b"));
        QVERIFY(ClientScene::SameIcon(Tabs()->tabIcon(1), QIcon(":/icons/wishlist_icon")));
        QVERIFY(HasEvent("r&&b"));

        const uint l_next = gp_server->FileSearch("r&b", true);
        QVERIFY(Deliver("dave", l_next, {{"w\\two.mp3", 2}}));
        QCOMPARE(Tabs()->count(), 2);
        lp_wishTab->Sort();
        QCOMPARE(Describe(lp_wishTab), QStringList({"carol|Y", "  |||w", "    ||||one.mp3|1", "dave|Y", "  |||w", "    ||||two.mp3|2"}));
        QVERIFY(TabBarTexts(lp_wishTab).contains("Remove from Wish List"));
        // Shown once, the tab has no notification any more.
        QVERIFY(!HasEvent("r&&b"));

        CloseTab(lp_wishTab);
        const uint l_after = gp_server->FileSearch("r&b", true);
        QVERIFY(Deliver("erin", l_after, {{"w\\three.mp3", 3}}));
        QCOMPARE(Tabs()->count(), 2);
        lp_wishTab = Tab(1);
        QCOMPARE(Describe(lp_wishTab), QStringList({"erin|Y", "  |||w", "    ||||three.mp3|3"}));

        // "Remove from Wish List" takes the search off the list and its panel row;
        // a second click finds nothing to remove.
        QVERIFY(Click(lp_wishTab->searchResults(), "Remove from Wish List"));
        QVERIFY(d.GetType("wish_list_item")->HasItem("r&b").IsNull());
        QVERIFY(!WishRows().join(',').contains("r&b"));
        QVERIFY(Click(lp_wishTab->searchResults(), "Remove from Wish List"));
        QVERIFY(d.GetType("wish_list_item")->HasItem("r&b").IsNull());
        Q_UNUSED(l_wish);

        // Without an open tab, a disabled or removed wish drops its results.
        AddWish("switched off", false);
        const uint l_off = gp_server->FileSearch("switched off", true);
        QVERIFY(Deliver("carol", l_off, {{"w\\off.mp3", 4}}));
        AddWish("gone soon", true);
        const uint l_gone = gp_server->FileSearch("gone soon", true);
        d.GetType("wish_list_item")->HasItem("gone soon").Remove();
        QVERIFY(Deliver("carol", l_gone, {{"w\\gone.mp3", 5}}));
        QCOMPARE(Tabs()->count(), 2);
        d.GetType("wish_list_item")->HasItem("switched off").Remove();
        QVERIFY(d.GetType("wish_list_item")->HasItem("gone soon").IsNull());
    }

    // A result set that no tab takes, for a wish that is off or gone, goes at once:
    // nothing of it stays held, so the same user's files show in the next search.
    void droppedResultSetsGoAtOnce_data()
    {
        QTest::addColumn<bool>("removed"); // else disabled
        QTest::newRow("disabled wish") << false;
        QTest::newRow("removed wish") << true;
    }

    void droppedResultSetsGoAtOnce()
    {
        QFETCH(bool, removed);
        const QString l_text = removed ? "wish gone" : "wish off";
        AddWish(l_text, removed);
        const uint l_token = gp_server->FileSearch(l_text.toStdString(), true);
        if (removed)
            d.GetType("wish_list_item")->HasItem(l_text.toStdString()).Remove();
        QVERIFY(Deliver("kit", l_token, {{"d\\dropped.mp3", 7}, {"d\\also.mp3", 8}}));
        QVERIFY(Deliver("kit", l_token, {{"d\\later.mp3", 9}}));
        QCOMPARE(Tabs()->count(), 0);
        QVERIFY(d.GetType("search_request")->HasItem(l_token).GetItems("search_results").empty());
        QCOMPARE(Count("search_results"), std::size_t(0));
        QCOMPARE(Count("search_result"), std::size_t(0));

        SearchResultsForm* lp_tab = Search("dropped");
        QVERIFY(lp_tab != nullptr);
        QVERIFY(Deliver("kit", TokenOf(lp_tab), {{"d\\dropped.mp3", 7}}));
        QCOMPARE(Describe(lp_tab), QStringList({"kit|Y", "  |||d", "    ||||dropped.mp3|7"}));
        if (!removed)
            d.GetType("wish_list_item")->HasItem(l_text.toStdString()).Remove();
    }

    // A burst of replies is sorted once, when the delay that the first of them
    // started ends: until then the rows stand in the order they came.
    void burstSortsOnce()
    {
        SearchForm::SetSortDelayMs(kHeldOpenMs);
        SearchResultsForm* lp_tab = Search("burst");
        QVERIFY(lp_tab != nullptr);
        QSignalSpy l_sorts(lp_tab->searchResults()->model(), &QAbstractItemModel::layoutChanged);
        QVERIFY(Deliver("slow", TokenOf(lp_tab), {{"b\\s.mp3", 1}}, false, 100, 3));
        QVERIFY(Deliver("mid", TokenOf(lp_tab), {{"b\\m.mp3", 1}}, false, 100, 1));
        QVERIFY(Deliver("free", TokenOf(lp_tab), {{"b\\f.mp3", 1}}, true, 100, 9));
        QCOMPARE(l_sorts.count(), 0);
        const QRegularExpression l_userRows("^\\w");
        QCOMPARE(Describe(lp_tab).filter(l_userRows), QStringList({"slow|3|0.1", "mid|1|0.1", "free|Y|0.1"}));
        const QList<QTimer*> l_held = HeldSorts();
        QCOMPARE(l_held.size(), 1);

        l_held.first()->start(0);
        QTRY_COMPARE_WITH_TIMEOUT(l_sorts.count(), 1, kPatientWaitMs);
        QCOMPARE(Describe(lp_tab).filter(l_userRows), QStringList({"free|Y|0.1", "mid|1|0.1", "slow|3|0.1"}));
        // Nothing else is pending: no second sort follows.
        QCOMPARE(HeldSorts(), QList<QTimer*>());
        QTest::qWait(50);
        QCOMPARE(l_sorts.count(), 1);
    }

    // The cells of each row kind, one row per user and per folder of a user, and
    // both orders of the toolbar.
    void treeCellsAndOrders()
    {
        SearchResultsForm* lp_tab = Search("cells");
        QVERIFY(lp_tab != nullptr);
        const uint l_token = TokenOf(lp_tab);
        QVERIFY(Deliver("carol", l_token, {{"a\\b\\c\\x.mp3", 1234567}, {"a\\b\\c\\B.mp3", 3000000000LL}, {"a\\b\\c\\a.mp3", 0}}, true, 1536, 0));
        QVERIFY(Deliver("dave", l_token, {{"a\\b\\c\\d.mp3", 5}}, false, 0, 0));
        QVERIFY(Deliver("erin", l_token, {{"m\\z.mp3", 1}}, false, 2048, 12));
        QVERIFY(Deliver("fay", l_token, {{"q\\w.mp3", 2}}, true, 4096, 3));
        // A later reply of carol leaves her user cells alone.
        QVERIFY(Deliver("carol", l_token, {{"a\\b\\c\\y.mp3", 7}}, false, 0, 40));
        lp_tab->Sort();

        const QStringList l_available{"fay|Y|4.0",   "  |||q",           "    ||||w.mp3|2",
                                      "carol|Y|1.5", "  |||c/b/a",       "    ||||B.mp3|3,000,000,000",
                                      "    ||||a.mp3", "    ||||x.mp3|1,234,567", "    ||||y.mp3|7",
                                      "dave|0",      "  |||c/b/a",       "    ||||d.mp3|5",
                                      "erin|12|2.0", "  |||m",           "    ||||z.mp3|1"};
        QCOMPARE(Describe(lp_tab), l_available);
        QCOMPARE(lp_tab->searchResults()->topLevelItem(0)->textAlignment(1) & Qt::AlignHorizontal_Mask, int(Qt::AlignHCenter));

        QVERIFY(Click(lp_tab->searchResults(), "Order by Fastest"));
        QStringList l_users = Describe(lp_tab).filter(QRegularExpression("^\\w"));
        QCOMPARE(l_users, QStringList({"fay|Y|4.0", "erin|12|2.0", "carol|Y|1.5", "dave|0"}));
        QStringList l_texts = TabBarTexts(lp_tab);
        QVERIFY(l_texts.contains("Order by Fastest [on]") && l_texts.contains("Order by Available"));
        QVERIFY(Click(lp_tab->searchResults(), "Order by Available"));
        QCOMPARE(Describe(lp_tab), l_available);
        l_texts = TabBarTexts(lp_tab);
        QVERIFY(l_texts.contains("Order by Fastest") && l_texts.contains("Order by Available [on]"));

        lp_tab->resize(700, 300);
        SaveGrab(lp_tab, "search_results_tab.png");
    }

    // The filter, on arrival of a result and when its text changes.
    void filter_data()
    {
        QTest::addColumn<QString>("before");        // filter text before the replies
        QTest::addColumn<QStringList>("replies");   // each: paths joined by ";"
        QTest::addColumn<QStringList>("after");     // filter texts typed afterwards
        QTest::addColumn<QStringList>("rows");

        // One reply adds its results in no fixed order; two replies keep the
        // folders of one user in the order they came.
        QTest::newRow("terms split over folder and name")
            << "" << QStringList{"x\\def\\abc.mp3", "x\\other\\abc2.mp3"} << QStringList{"abc DEF"}
            << QStringList{"carol|Y", "  |||def/x", "    ||||abc.mp3|1", "  -|||other/x", "    -||||abc2.mp3|1"};
        QTest::newRow("repeated spaces, any case")
            << "" << QStringList{"x\\def\\abc.mp3", "x\\other\\abc2.mp3"} << QStringList{"   ABC    "}
            << QStringList{"carol|Y", "  |||def/x", "    ||||abc.mp3|1", "  |||other/x", "    ||||abc2.mp3|1"};
        QTest::newRow("nothing matches")
            << "" << QStringList{"x\\def\\abc.mp3"} << QStringList{"zzz"} << QStringList{"-carol|Y", "  -|||def/x", "    -||||abc.mp3|1"};
        QTest::newRow("cleared again")
            << "" << QStringList{"x\\def\\abc.mp3"} << QStringList{"zzz", ""} << QStringList{"carol|Y", "  |||def/x", "    ||||abc.mp3|1"};
        QTest::newRow("arrival: failing only child hides its parents")
            << "abc" << QStringList{"f\\nope.mp3"} << QStringList{} << QStringList{"-carol|Y", "  -|||f", "    -||||nope.mp3|1"};
        QTest::newRow("arrival: failing beside a shown file")
            << "abc" << QStringList{"f\\abc.mp3", "f\\nope.mp3"} << QStringList{}
            << QStringList{"carol|Y", "  |||f", "    ||||abc.mp3|1", "    -||||nope.mp3|1"};
        QTest::newRow("arrival: a passing file shows hidden parents")
            << "nope" << QStringList{"f\\abc.mp3", "f\\nope.mp3"} << QStringList{}
            << QStringList{"carol|Y", "  |||f", "    -||||abc.mp3|1", "    ||||nope.mp3|1"};
        QTest::newRow("arrival: failing file in a new folder of a shown user")
            << "abc" << QStringList{"f\\abc.mp3", "g\\nope.mp3"} << QStringList{}
            << QStringList{"carol|Y", "  |||f", "    ||||abc.mp3|1", "  -|||g", "    -||||nope.mp3|1"};
    }

    void filter()
    {
        QFETCH(QString, before);
        QFETCH(QStringList, replies);
        QFETCH(QStringList, after);
        QFETCH(QStringList, rows);
        SearchResultsForm* lp_tab = Search("filter");
        QVERIFY(lp_tab != nullptr);
        lp_tab->filterEdit()->setText(before);
        for (const QString& l_reply : replies)
        {
            QList<ReplyFile> l_files;
            for (const QString& l_path : l_reply.split(';'))
                l_files << ReplyFile{l_path.toUtf8(), 1};
            QVERIFY(Deliver("carol", TokenOf(lp_tab), l_files));
        }
        for (const QString& l_text : after)
            lp_tab->filterEdit()->setText(l_text);
        lp_tab->Sort();
        QCOMPARE(Describe(lp_tab), rows);
    }

    // Downloads from the toolbar and by double-click, expansion, and the wish-list
    // toggle of an ordinary tab.
    void actions()
    {
        SearchResultsForm* lp_tab = Search("act");
        QVERIFY(lp_tab != nullptr);
        const uint l_token = TokenOf(lp_tab);
        QVERIFY(Deliver("carol", l_token, {{"m\\f1\\b.mp3", 10}, {"m\\f1\\a.mp3", 20}, {"m\\f2\\c.mp3", 30}}));
        QVERIFY(Deliver("erin", l_token, {{"p\\1\\b.mp3", 1}, {"p\\2\\a.mp3", 2}, {"p\\1\\c.mp3", 3}}));
        QVERIFY(Deliver("fay", l_token, {{"k\\s\\a1.mp3", 1}, {"k\\s\\b1.mp3", 2}}));
        lp_tab->Sort();
        QTreeWidget* lp_tree = lp_tab->searchResults();
        long long l_mark = LastDownloadOrder();

        // User and folder rows download no file; a user row no folder.
        lp_tree->setCurrentItem(RowWith(lp_tab, 0, "carol"));
        QVERIFY(Click(lp_tree, "Download File"));
        QVERIFY(Click(lp_tree, "Download Folder"));
        lp_tree->setCurrentItem(RowWith(lp_tab, 3, "f1/m"));
        QVERIFY(Click(lp_tree, "Download File"));
        QCOMPARE(DownloadsAfter(l_mark), QStringList());
        lp_tree->clearSelection();
        QVERIFY(Click(lp_tree, "Download Folder"));
        QCOMPARE(DownloadsAfter(l_mark), QStringList());

        lp_tree->setCurrentItem(RowWith(lp_tab, 3, "f1/m"));
        QVERIFY(Click(lp_tree, "Download Folder"));
        QCOMPARE(DownloadsAfter(l_mark), QStringList({"carol|m\\f1|a.mp3|20|act", "carol|m\\f1|b.mp3|10|act"}));
        l_mark = LastDownloadOrder();
        lp_tree->setCurrentItem(RowWith(lp_tab, 4, "c.mp3"));
        QVERIFY(Click(lp_tree, "Download File"));
        QVERIFY(Click(lp_tree, "Download File"));
        QCOMPARE(DownloadsAfter(l_mark), QStringList({"carol|m\\f2|c.mp3|30|act"}));
        // A file row's folder: the entries are filed already and stay linked.
        lp_tree->setCurrentItem(RowWith(lp_tab, 4, "b.mp3"));
        QVERIFY(Click(lp_tree, "Download Folder"));
        QCOMPARE(DownloadsAfter(l_mark - 2).size(), 3);
        QVERIFY(DownloadsAfter(l_mark - 2).filter("|act").size() == 3);

        // A filtered folder downloads its hidden files too.
        l_mark = LastDownloadOrder();
        lp_tab->filterEdit()->setText("a1");
        QVERIFY(RowWith(lp_tab, 4, "b1.mp3")->isHidden());
        lp_tree->setCurrentItem(RowWith(lp_tab, 3, "s/k"));
        QVERIFY(Click(lp_tree, "Download Folder"));
        QCOMPARE(DownloadsAfter(l_mark), QStringList({"fay|k\\s|a1.mp3|1|act", "fay|k\\s|b1.mp3|2|act"}));
        lp_tab->filterEdit()->setText("");

        // A double-click on a user row: every file of the user, by name across
        // folders, linked to no search.
        l_mark = LastDownloadOrder();
        emit lp_tree->itemDoubleClicked(RowWith(lp_tab, 0, "erin"), 0);
        QCOMPARE(DownloadsAfter(l_mark), QStringList({"erin|p\\2|a.mp3|2|", "erin|p\\1|b.mp3|1|", "erin|p\\1|c.mp3|3|"}));

        // Expansion.
        QTreeWidgetItem* lp_folder = RowWith(lp_tab, 3, "f1/m");
        QTreeWidgetItem* lp_user = RowWith(lp_tab, 0, "carol");
        QVERIFY(lp_folder->isExpanded() && lp_user->isExpanded());
        QVERIFY(Click(lp_tree, "Expand Folders [on]"));
        QVERIFY(!lp_folder->isExpanded());
        QCOMPARE(d.GetType("search_results_widget")->HasItem(lp_tab).HasItem("expand_folders").AsString(), std::string("no"));
        QVERIFY(TabBarTexts(lp_tab).contains("Expand Folders [off]"));
        // New rows of the tab follow the setting.
        QVERIFY(Deliver("gus", l_token, {{"n\\g.mp3", 1}}));
        QVERIFY(!RowWith(lp_tab, 3, "n")->isExpanded());
        QVERIFY(RowWith(lp_tab, 0, "gus")->isExpanded());
        QVERIFY(Click(lp_tree, "Expand Folders [off]"));
        QVERIFY(lp_folder->isExpanded());
        QVERIFY(TabBarTexts(lp_tab).contains("Expand Folders [on]"));
        QVERIFY(Click(lp_tree, "Expand Users [on]"));
        QVERIFY(!lp_user->isExpanded());
        QVERIFY(TabBarTexts(lp_tab).contains("Expand Users [off]"));
        QVERIFY(Click(lp_tree, "Expand Users [off]"));
        QVERIFY(lp_user->isExpanded());

        // The tab's search joins the wish list, enabled, once.
        QVERIFY(Click(lp_tree, "Add to Wishlist"));
        QVERIFY(WishItems().contains("act+"));
        QVERIFY(WishRows().contains("Y|act|on"));
        QVERIFY(Click(lp_tree, "Add to Wishlist"));
        QCOMPARE(WishRows().filter("|act|").size(), 1);
        d.GetType("wish_list_item")->HasItem("act").Remove();
        QVERIFY(WishRows().filter("|act|").isEmpty());
    }

    // The search text of a download started from a tab outlives the tab and goes
    // into the data file; a search with no download leaves nothing there.
    void searchTextKeptWithDownload()
    {
        SearchResultsForm* lp_tab = Search("kept with its download");
        SearchResultsForm* lp_other = Search("never downloaded");
        QVERIFY(lp_tab != nullptr && lp_other != nullptr);
        QVERIFY(Deliver("ivy", TokenOf(lp_tab), {{"k\\kept.mp3", 9}}));
        QVERIFY(Deliver("ivy", TokenOf(lp_other), {{"k\\other.mp3", 9}}));
        const long long l_mark = LastDownloadOrder();
        lp_tab->searchResults()->setCurrentItem(RowWith(lp_tab, 4, "kept.mp3"));
        QVERIFY(Click(lp_tab->searchResults(), "Download File"));
        QCOMPARE(DownloadsAfter(l_mark), QStringList({"ivy|k|kept.mp3|9|kept with its download"}));
        cleanup();
        QCOMPARE(DownloadsAfter(l_mark), QStringList({"ivy|k|kept.mp3|9|kept with its download"}));

        QTemporaryDir l_folder;
        const QByteArray l_file = QFile::encodeName(l_folder.filePath("data"));
        QVERIFY(dataSaver->Save(&d, l_file.constData()));
        QFile l_saved(QString::fromLocal8Bit(l_file));
        QVERIFY(l_saved.open(QIODevice::ReadOnly));
        const QByteArray l_bytes = l_saved.readAll();
        QVERIFY(l_bytes.contains("kept with its download"));
        QVERIFY(!l_bytes.contains("never downloaded"));
    }

    // "Re-run Search: …" in the menu of a download that a tab's toolbar started, its
    // tab long closed: a new ordinary tab with that text comes to the front with the
    // focus, the server gets the search under a new token, and replies land there.
    void rerunSearchFromDownloadMenu()
    {
        const QString l_text = "encore, à nouveau";
        SearchResultsForm* lp_found = Search(l_text);
        QVERIFY(lp_found != nullptr);
        const uint l_oldToken = TokenOf(lp_found);
        QVERIFY(Deliver("jay", l_oldToken, {{"r\\again.mp3", 3}}));
        lp_found->searchResults()->setCurrentItem(RowWith(lp_found, 4, "again.mp3"));
        const long long l_mark = LastDownloadOrder();
        QVERIFY(Click(lp_found->searchResults(), "Download File"));
        QCOMPARE(DownloadsAfter(l_mark), QStringList({"jay|r|again.mp3|3|" + l_text}));
        CloseTab(lp_found);

        auto* lp_pages = qobject_cast<QTabWidget*>(ClientScene::Find("tabControl"));
        lp_pages->setCurrentWidget(ClientScene::FindWidget("transfersTab"));
        auto* lp_downloads = qobject_cast<QTreeWidget*>(ClientScene::Find("downloadsList"));
        QVERIFY(FocusOn(lp_downloads));
        QTreeWidgetItem* lp_row =
            qobject_cast<TransfersForm*>(ClientScene::Find("transfersForm"))->GetDownloadRow(transferQueueManager->GetDownloadEntry("jay", "again.mp3", "r"));
        QVERIFY(lp_row != nullptr);
        lp_downloads->scrollToItem(lp_row);
        const qsizetype l_searchesSent = m_window.m_server.FramesWithCode(ServerCode::FileSearch).size();

        QStringList l_entries;
        QTimer::singleShot(0, [&] {
            auto* lp_menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (lp_menu == nullptr)
                return;
            QAction* lp_chosen = nullptr;
            for (QAction* lp_action : lp_menu->actions())
            {
                l_entries << lp_action->text();
                if (lp_action->text() == "Re-run Search: " + l_text)
                    lp_chosen = lp_action;
            }
            lp_menu->close();
            if (lp_chosen != nullptr)
                lp_chosen->trigger();
        });
        emit lp_downloads->customContextMenuRequested(lp_downloads->visualItemRect(lp_row).center());
        QVERIFY2(l_entries.contains("Re-run Search: " + l_text), qPrintable(l_entries.join('|')));

        QCOMPARE(Tabs()->count(), 1);
        SearchResultsForm* lp_again = Tab(0);
        QCOMPARE(Tabs()->tabText(0), l_text);
        QVERIFY(ClientScene::SameIcon(Tabs()->tabIcon(0), QIcon(":/icons/search_icon")));
        QCOMPARE(lp_pages->currentWidget(), ClientScene::FindWidget("searchTab"));
        QCOMPARE(Tabs()->currentWidget(), lp_again);
        QTRY_COMPARE(QApplication::focusWidget(), lp_again->searchResults());
        const uint l_token = TokenOf(lp_again);
        QVERIFY(l_token != 0 && l_token != l_oldToken);
        ItemPtr l_request = d.GetType("search_request")->HasItem(l_token);
        QCOMPARE(QString::fromUtf8(l_request.HasItem("search_request_text").AsString().c_str()), l_text);
        QVERIFY(!l_request.IsConnected("wishlist_search"));
        QVERIFY(TabBarTexts(lp_again).contains("Add to Wishlist"));

        QVERIFY(m_window.m_server.WaitForFrameCount(ServerCode::FileSearch, int(l_searchesSent) + 1));
        WireReader l_search = m_window.m_server.FramesWithCode(ServerCode::FileSearch).last().Reader();
        QCOMPARE(l_search.UInt32(), quint32(l_token));
        QCOMPARE(QString::fromUtf8(l_search.String()), l_text);

        QVERIFY(Deliver("jay", l_token, {{"r\\again.mp3", 3}}));
        QCOMPARE(Describe(lp_again), QStringList({"jay|Y", "  |||r", "    ||||again.mp3|3"}));
    }

    // The menu of a file row is the menu of the user at the top of its branch.
    void contextMenuOfFileRow()
    {
        SearchResultsForm* lp_tab = Search("menu");
        QVERIFY(lp_tab != nullptr);
        QVERIFY(Deliver("hal", TokenOf(lp_tab), {{"z\\menu.mp3", 1}}));
        QTreeWidget* lp_tree = lp_tab->searchResults();
        QVERIFY(FocusOn(lp_tree));
        QTreeWidgetItem* lp_file = RowWith(lp_tab, 4, "menu.mp3");
        lp_tree->scrollToItem(lp_file);
        QStringList l_entries;
        QTimer::singleShot(0, [&] {
            auto* lp_menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (lp_menu == nullptr)
                return;
            l_entries = UserListScene::MenuTexts(lp_menu);
            for (QAction* lp_action : lp_menu->actions())
                if (lp_action->text() == "Message user")
                {
                    lp_menu->close();
                    lp_action->trigger();
                    return;
                }
            lp_menu->close();
        });
        emit lp_tree->customContextMenuRequested(lp_tree->visualItemRect(lp_file).center());
        QVERIFY(l_entries.contains("Message user"));
        auto* lp_chats = qobject_cast<QTabWidget*>(ClientScene::Find("chatTabControl"));
        QVERIFY(ClientScene::Rows(lp_chats).contains("hal"));
        // Beside the rows: no menu.
        bool l_shown = false;
        QTimer::singleShot(0, [&] { l_shown = QApplication::activePopupWidget() != nullptr; });
        emit lp_tree->customContextMenuRequested(QPoint(5, lp_tree->viewport()->height() - 3));
        QTest::qWait(20);
        QVERIFY(!l_shown);
    }

    // The toolbar's key can name a tab that is closed since: its actions then do
    // nothing.
    void staleWidgetKey()
    {
        SearchResultsForm* lp_kept = Search("kept");
        SearchResultsForm* lp_closed = Search("closed");
        QVERIFY(lp_kept != nullptr && lp_closed != nullptr);
        QVERIFY(Deliver("carol", TokenOf(lp_kept), {{"s\\k.mp3", 1}}));
        QVERIFY(FocusOn(lp_closed->searchResults()));
        QTRY_COMPARE(actionBar->GetKey("widget"), QString::fromStdString(Value(lp_closed).m_value));
        CloseTab(lp_closed);
        for (const char* lp_action : {"order_by_fastest", "order_by_available", "expand_folders", "expand_users"})
            View()->OnActionBarTriggered(lp_action);
        QCOMPARE(d.GetType("search_results_widget")->HasItem(lp_kept).HasItem("expand_folders").AsString(), std::string("yes"));
        QCOMPARE(TabBarTexts(lp_kept), QStringList({"Download File", "Download Folder", "Order by Available [on]", "Order by Fastest",
                                                    "Expand Folders [on]", "Expand Users [on]", "Add to Wishlist"}));
    }

    // The panel: the stored disabled search, the check boxes, removal and the
    // enable/disable-all actions.
    void wishListPanel()
    {
        QCOMPARE(WishRows(), QStringList({"|" + STORED_OFF + "|off"}));
        QCOMPARE(ClientScene::Rows(WishList()).first(), QString("header: |Wish List Search"));
        QCOMPARE(WishList()->topLevelItem(0)->textAlignment(0) & Qt::AlignHorizontal_Mask, int(Qt::AlignHCenter));
        AddWish("Sigur Rós", true);
        AddWish("alpha", false);
        QCOMPARE(WishRows(), QStringList({"Y|Sigur Rós|on", "|alpha|off", "|" + STORED_OFF + "|off"}));

        auto lp_box = [](int i_row) { return qobject_cast<QCheckBox*>(WishList()->itemWidget(WishList()->topLevelItem(i_row), 0)); };
        lp_box(2)->setChecked(true);
        QCOMPARE(WishItems(), QStringList({"Sigur Rós+", "alpha", STORED_OFF + "+"}));
        QCOMPARE(WishRows().at(2), "Y|" + STORED_OFF + "|on");

        WishList()->sortByColumn(0, Qt::AscendingOrder);
        QCOMPARE(WishRows().first(), QString("|alpha|off"));
        WishList()->sortByColumn(1, Qt::AscendingOrder);

        QVERIFY(Click(WishList(), "Disable All Wish List Searches"));
        QCOMPARE(WishRows(), QStringList({"|Sigur Rós|off", "|alpha|off", "|" + STORED_OFF + "|off"}));
        QCOMPARE(WishItems(), QStringList({"Sigur Rós", "alpha", STORED_OFF}));
        QVERIFY(Click(WishList(), "Enable All Wish List Searches"));
        QCOMPARE(WishRows(), QStringList({"Y|Sigur Rós|on", "Y|alpha|on", "Y|" + STORED_OFF + "|on"}));
        QVERIFY(Click(WishList(), "Enable All Wish List Searches"));
        QCOMPARE(WishItems(), QStringList({"Sigur Rós+", "alpha+", STORED_OFF + "+"}));

        WishList()->resize(240, 160);
        SaveGrab(WishList(), "wish_list_panel.png");

        WishList()->clearSelection();
        WishList()->setCurrentItem(nullptr);
        QVERIFY(Click(WishList(), "Remove Wish List Search"));
        QCOMPARE(WishRows().size(), 3);
        WishList()->setCurrentItem(WishList()->topLevelItem(1));
        QVERIFY(Click(WishList(), "Remove Wish List Search"));
        QCOMPARE(WishRows(), QStringList({"Y|Sigur Rós|on", "Y|" + STORED_OFF + "|on"}));
        QCOMPARE(WishItems(), QStringList({"Sigur Rós+", STORED_OFF + "+"}));
        QCOMPARE(Count("wish_list_node"), std::size_t(2));
        QCOMPARE(Count("wish_list_node_checkbox"), std::size_t(2));
    }

    // Offline, a search still opens its tab, which stays empty.
    void offlineSearch()
    {
        gp_server->Disconnect();
        QTRY_VERIFY(!gp_server->IsConnected());
        SearchResultsForm* lp_tab = Search("offline");
        QVERIFY(lp_tab != nullptr);
        QCOMPARE(Tabs()->currentWidget(), lp_tab);
        QCOMPARE(lp_tab->searchResults()->topLevelItemCount(), 0);
    }
};

int main(int argc, char** argv)
{
    return UserListScene::Main<TestSearchView>(argc, argv, {}, {"?-" + STORED_OFF});
}

#include "tst_searchview.moc"
