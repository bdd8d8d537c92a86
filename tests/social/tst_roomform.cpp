// Room tabs in the real window, logged in to the server double: the user rows come
// from the graph of the tab's own room only and never change once made, chat lines
// show markup as text, the log stays bounded, the input line sends only while
// logged in, the toggle text follows the auto-join flag, and a lost connection is
// survived and followed by a fresh join.

#include "support/ChatLogScene.h"
#include "support/ScriptedUser.h"
#include "support/UserListScene.h"

#include "app/ActionSetToolBar.h"
#include "social/ChatLog.h"
#include "social/RoomForm.h"

#include <QHeaderView>
#include <QPointer>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

using namespace UserListScene;

namespace
{
    struct Member
    {
        QByteArray user;
        qint32 speed = 0;
        qint32 files = 0;
        QByteArray country;
    };

    QByteArray JoinAnswer(const QByteArray& i_room, const QList<Member>& i_members)
    {
        QList<QByteArray> l_names;
        QList<qint32> l_statuses;
        QList<QByteArray> l_countries;
        for (const Member& l_member : i_members)
        {
            l_names << l_member.user;
            l_statuses << ServerDouble::StatusOnline;
            l_countries << l_member.country;
        }
        WireWriter l_answer;
        l_answer.String(i_room).StringList(l_names).Int32List(l_statuses).UInt32(quint32(i_members.size()));
        for (const Member& l_member : i_members)
            l_answer.Stats(l_member.speed, 0, l_member.files, 0);
        l_answer.Int32List(QList<qint32>(i_members.size(), 0)).StringList(l_countries);
        return l_answer.Bytes();
    }

}

class TestRoomForm : public QObject
{
    Q_OBJECT

private:
    Window m_window;
    ScriptedUser m_bob{"bob"};

    ServerDouble& Server() { return m_window.m_server; }
    int Session() { return Server().SessionOfUser(SELF); }

    // Frames the server sends to the window as if other users acted.
    void Entered(const QByteArray& i_room, const QByteArray& i_user, qint32 i_speed = 0, qint32 i_files = 0,
                 const QByteArray& i_country = {})
    {
        Server().Send(Session(), ServerCode::UserEnteredRoom,
                      WireWriter().String(i_room).String(i_user).Int32(ServerDouble::StatusOnline)
                          .Stats(i_speed, 0, i_files, 0).Int32(0).String(i_country).Bytes());
    }
    void Left(const QByteArray& i_room, const QByteArray& i_user)
    {
        Server().Send(Session(), ServerCode::UserLeftRoom, WireWriter().String(i_room).String(i_user).Bytes());
    }
    void Say(const QByteArray& i_room, const QByteArray& i_user, const QByteArray& i_text)
    {
        Server().Send(Session(), ServerCode::RoomChat, WireWriter().String(i_room).String(i_user).String(i_text).Bytes());
    }

    static RoomForm* Tab(const QString& i_room)
    {
        auto* lp_tabs = qobject_cast<QTabWidget*>(ClientScene::Find("roomsTabControl"));
        for (int l_tab = 0; l_tab < lp_tabs->count(); ++l_tab)
            if (lp_tabs->tabText(l_tab) == i_room)
                return qobject_cast<RoomForm*>(lp_tabs->widget(l_tab));
        return nullptr;
    }
    static QTreeWidget* Users(const QString& i_room) { return Tab(i_room)->findChild<QTreeWidget*>("userList"); }
    static QTextBrowser* Log(const QString& i_room) { return Tab(i_room)->findChild<QTextBrowser*>("chatView"); }
    static QLineEdit* Input(const QString& i_room) { return Tab(i_room)->findChild<QLineEdit*>("chatEdit"); }

    // "name|files|K/s" per row, in the order shown.
    static QStringList Rows(const QString& i_room)
    {
        QStringList l_rows;
        QTreeWidget* lp_tree = Users(i_room);
        for (int l_row = 0; l_row < lp_tree->topLevelItemCount(); ++l_row)
        {
            QTreeWidgetItem* lp_item = lp_tree->topLevelItem(l_row);
            l_rows << lp_item->text(2) + "|" + lp_item->text(3) + "|" + lp_item->text(4);
        }
        return l_rows;
    }
    static QTreeWidgetItem* Row(const QString& i_room, const QString& i_user)
    {
        const QList<QTreeWidgetItem*> l_rows = Users(i_room)->findItems(i_user, Qt::MatchExactly, 2);
        return l_rows.isEmpty() ? nullptr : l_rows.first();
    }
    static QString RowText(const QString& i_room, const QString& i_user)
    {
        QTreeWidgetItem* lp_row = Row(i_room, i_user);
        return lp_row == nullptr ? QString("-no row-") : lp_row->text(2) + "|" + lp_row->text(3) + "|" + lp_row->text(4);
    }

    bool Join(const QByteArray& i_room)
    {
        gp_server->EnterRoom(i_room.toStdString());
        return QTest::qWaitFor([&] { return Tab(i_room) != nullptr; }, kPatientWaitMs);
    }

    QStringList SentLines() { return UserListScene::SentLines(Server(), ServerCode::RoomChat); }

    // The text the action bar shows for the auto-join toggle while the tab has the
    // focus; "" when it shows none.
    static QString AutojoinText(const QString& i_room)
    {
        mainWindow->activateWindow();
        (void)QTest::qWaitFor([] { return mainWindow->isActiveWindow(); }, kPatientWaitMs);
        auto* lp_tabs = qobject_cast<QTabWidget*>(ClientScene::Find("tabControl"));
        lp_tabs->setCurrentWidget(ClientScene::FindWidget("roomsTab"));
        qobject_cast<QTabWidget*>(ClientScene::Find("roomsTabControl"))->setCurrentWidget(Tab(i_room));
        Input(i_room)->setFocus(Qt::OtherFocusReason);
        QString l_text;
        (void)QTest::qWaitFor([&] {
            for (QAction* lp_action : actionBar->actions())
                if (lp_action->isVisible() && (lp_action->text().startsWith("Auto-Join") || lp_action->text().startsWith("Toggle")))
                    l_text = lp_action->text();
            return !l_text.isEmpty();
        }, kPatientWaitMs);
        return l_text;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_bob.ConnectAndLogIn(Server().Port()));
        QVERIFY(m_window.Start(ServerDouble::RoomRelay | ServerDouble::PrivateChatRelay | ServerDouble::UserStatusReplies
                               | ServerDouble::AddressLookup));
        QVERIFY(Join("lobby"));
        QVERIFY(Join("attic"));
    }

    void cleanupTestCase() { m_window.Stop(); }

    // The list as the tab starts it: five columns, sorted by name, the chat side
    // taking the room to grow; widths and splitter kept under their keys.
    void layout()
    {
        QTreeWidget* lp_users = Users("lobby");
        QCOMPARE(ClientScene::Rows(lp_users).first(), QString("header: ||User|Files|K/s"));
        QCOMPARE(lp_users->sortColumn(), 2);
        QCOMPARE(lp_users->header()->sortIndicatorOrder(), Qt::AscendingOrder);
        QVERIFY(lp_users->isSortingEnabled());
        QVERIFY(lp_users->header()->stretchLastSection());
        QCOMPARE(lp_users->contextMenuPolicy(), Qt::CustomContextMenu);
        const QList<int> l_widths = {lp_users->columnWidth(0), lp_users->columnWidth(1), lp_users->columnWidth(2),
                                     lp_users->columnWidth(3)};
        QCOMPARE(l_widths, (QList<int>{20, 25, 90, 50}));
        QVERIFY(Log("lobby")->openExternalLinks());
        QVERIFY(!d.GetType("sizer_splitter")->HasItem("room_splitter").IsNull());
        QVERIFY(!d.GetType("sizer_tree")->HasItem("room_user_list").IsNull());
        auto* lp_splitter = Tab("lobby")->findChild<QSplitter*>("splitter");
        QCOMPARE(lp_splitter->widget(1), lp_users);
        // Own values of the join answer: no files, no speed, no country.
        QTRY_COMPARE(RowText("lobby", QString::fromLatin1(SELF)), QString::fromLatin1(SELF) + "||");
    }

    void rowCells_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<int>("speed");
        QTest::addColumn<int>("files");
        QTest::addColumn<QByteArray>("country");
        QTest::addColumn<QString>("cells");
        QTest::addColumn<QString>("flag");
        QTest::newRow("all values") << QByteArray("amy") << 1536 << 1234567 << QByteArray("DE") << "amy|1,234,567|1.5"
                                    << ":/resources/flags/de.png";
        QTest::newRow("slow, no files, no country") << QByteArray("ben") << 50 << 0 << QByteArray() << "ben||0.0" << "";
        QTest::newRow("no speed") << QByteArray("cy") << 0 << 7 << QByteArray("nl") << "cy|7|" << ":/resources/flags/nl.png";
        QTest::newRow("unknown country") << QByteArray("dee") << 2048 << 1000 << QByteArray("XX") << "dee|1,000|2.0"
                                         << ":/resources/flags/xx.png";
    }

    void rowCells()
    {
        QFETCH(QByteArray, user);
        QFETCH(int, speed);
        QFETCH(int, files);
        QFETCH(QByteArray, country);
        QFETCH(QString, cells);
        QFETCH(QString, flag);
        Entered("lobby", user, speed, files, country);
        QTRY_VERIFY(Row("lobby", user) != nullptr);
        QCOMPARE(RowText("lobby", user), cells);
        QTreeWidgetItem* lp_row = Row("lobby", user);
        QCOMPARE(lp_row->text(0), QString());
        QCOMPARE(lp_row->text(1), QString());
        if (flag.isEmpty())
            QVERIFY(lp_row->icon(1).isNull());
        else if (QFile::exists(flag))
            QVERIFY(ClientScene::SameIcon(lp_row->icon(1), QIcon(flag)));
        else
            // A code without an image: an icon that draws nothing.
            QVERIFY(lp_row->icon(1).pixmap(16, 16).isNull());
    }

    // A row shows what the user held when it was made; a user who comes again with
    // new values, or whose values change in the graph, keeps it as it was.
    void staleRowStays()
    {
        Entered("lobby", "vic", 1024, 10, "DE");
        QTRY_COMPARE(RowText("lobby", "vic"), QString("vic|10|1.0"));
        Entered("lobby", "vic", 4096, 20, "FR");
        Entered("lobby", "marker1");
        QTRY_VERIFY(Row("lobby", "marker1") != nullptr);
        QVERIFY(d.GetType("user")->GetItem("vic")->HasItem("shared_files_count") == d.GetType("shared_files_count")->GetItem("20"));
        QCOMPARE(RowText("lobby", "vic"), QString("vic|10|1.0"));
        QVERIFY(ClientScene::SameIcon(Row("lobby", "vic")->icon(1), QIcon(":/resources/flags/de.png")));
        QCOMPARE(Users("lobby")->findItems("vic", Qt::MatchExactly, 2).size(), 1);
    }

    // Names that differ in case only are two users, and one leaving takes only its
    // own row.
    void caseDistinctNames()
    {
        Entered("lobby", "Ann", 0, 1);
        Entered("lobby", "ann", 0, 2);
        QTRY_VERIFY(Row("lobby", "ann") != nullptr);
        QCOMPARE(RowText("lobby", "Ann"), QString("Ann|1|"));
        Left("lobby", "ann");
        QTRY_VERIFY(Row("lobby", "ann") == nullptr);
        QCOMPARE(RowText("lobby", "Ann"), QString("Ann|1|"));
        // Leaving again, or a user without a row leaving, changes nothing.
        Left("lobby", "ann");
        Left("lobby", "nobody");
        Entered("lobby", "marker2");
        QTRY_VERIFY(Row("lobby", "marker2") != nullptr);
        QCOMPARE(RowText("lobby", "Ann"), QString("Ann|1|"));
    }

    // A user entering another room gets a row in that room's tab only; leaving it
    // takes nothing from this one.
    void otherRoomsStayOut()
    {
        const QStringList l_lobby = Rows("lobby");
        Entered("attic", "zed", 0, 3);
        Entered("attic", "vic", 0, 3);
        QTRY_COMPARE(RowText("attic", "zed"), QString("zed|3|"));
        QTRY_VERIFY(Row("attic", "vic") != nullptr);
        QCOMPARE(Rows("lobby"), l_lobby);
        Left("attic", "vic");
        QTRY_VERIFY(Row("attic", "vic") == nullptr);
        QCOMPARE(Rows("lobby"), l_lobby);
    }

    // The list sorts by name without case, and by the numbers of the count and
    // speed columns.
    void userListSorts()
    {
        QTreeWidget* lp_users = Users("attic");
        Entered("attic", "Bea", 10240, 1200);
        Entered("attic", "al", 512, 90);
        QTRY_VERIFY(Row("attic", "al") != nullptr);
        QCOMPARE(Rows("attic"), (QStringList{"al|90|0.5", "Bea|1,200|10.0", QString::fromLatin1(SELF) + "||", "zed|3|"}));
        lp_users->sortByColumn(3, Qt::DescendingOrder);
        QCOMPARE(Rows("attic").first(), QString("Bea|1,200|10.0"));
        QCOMPARE(Rows("attic").last(), QString::fromLatin1(SELF) + "||");
        lp_users->sortByColumn(4, Qt::AscendingOrder);
        QCOMPARE(Rows("attic").last(), QString("Bea|1,200|10.0"));
        lp_users->sortByColumn(2, Qt::AscendingOrder);
    }

    void chatLine_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("links");
        QTest::newRow("markup and a link") << QByteArray("bob") << QByteArray("<b>x</b> & http://a.b/?c=1&d=2")
                                           << "[bob] <b>x</b> & http://a.b/?c=1&d=2" << QStringList{"http://a.b/?c=1&d=2"};
        QTest::newRow("markup in the name") << QByteArray("<i>eve</i>") << QByteArray("hi") << "[<i>eve</i>] hi" << QStringList();
        QTest::newRow("UTF-8 name and text") << QByteArray("j\xc3\xb6rg") << QByteArray("gr\xc3\xbc\xc3\x9f dich")
                                             << QString::fromUtf8("[j\xc3\xb6rg] gr\xc3\xbc\xc3\x9f dich") << QStringList();
        QTest::newRow("two links") << QByteArray("bob") << QByteArray("https://x.y/a and http://z.w")
                                   << "[bob] https://x.y/a and http://z.w" << QStringList{"https://x.y/a", "http://z.w"};
    }

    void chatLine()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, text);
        QFETCH(QString, shown);
        QFETCH(QStringList, links);
        Log("lobby")->clear();
        Say("lobby", user, text);
        QTRY_COMPARE(Log("lobby")->toPlainText(), shown);
        QCOMPARE(Links(Log("lobby")), links);
        QVERIFY(!Log("lobby")->toHtml().contains("<b>x"));
    }

    // A real member: its entry through the server gives a row, its words a line.
    void memberSpeaks()
    {
        m_bob.EnterRoom("lobby");
        QTRY_COMPARE(RowText("lobby", "bob"), QString("bob||"));
        Log("lobby")->clear();
        m_bob.SayInRoom("lobby", "hello <all>");
        QTRY_COMPARE(Log("lobby")->toPlainText(), QString("[bob] hello <all>"));
        m_bob.LeaveRoom("lobby");
        QTRY_VERIFY(Row("lobby", "bob") == nullptr);
    }

    // Every tab hears every room; a tab shows only lines of its own room, by the
    // exact name.
    void chatOfOtherRooms()
    {
        Log("lobby")->clear();
        Log("attic")->clear();
        Say("Lobby", "bob", "wrong case");
        Say("attic", "bob", "upstairs");
        Say("lobby", "bob", "mine");
        QTRY_COMPARE(Log("lobby")->toPlainText(), QString("[bob] mine"));
        QCOMPARE(Log("attic")->toPlainText(), QString("[bob] upstairs"));
    }

    // Enter sends the line as it stands, spaces included, and clears the input; an
    // empty line sends nothing. The own line shows only when the server echoes it.
    void enterSends()
    {
        Log("lobby")->clear();
        const int l_sent = SentLines().size();
        QLineEdit* lp_input = Input("lobby");
        lp_input->clear();
        QTest::keyClick(lp_input, Qt::Key_Return);
        lp_input->setText("   ");
        QTest::keyClick(lp_input, Qt::Key_Return);
        QCOMPARE(lp_input->text(), QString());
        lp_input->setText(QString::fromUtf8("h\xc3\xa9llo"));
        QTest::keyClick(lp_input, Qt::Key_Return);
        QVERIFY(Server().WaitForFrameCount(ServerCode::RoomChat, l_sent + 2));
        QCOMPARE(SentLines().mid(l_sent), (QStringList{"lobby|   ", QString::fromUtf8("lobby|h\xc3\xa9llo")}));
        // Trailing spaces collapse in HTML: the echoed line shows as the name alone.
        QTRY_COMPARE(Log("lobby")->document()->blockCount(), 2);
        QCOMPARE(Log("lobby")->toPlainText().section('\n', 0, 0).trimmed(), QString("[tester]"));
        QCOMPARE(Log("lobby")->toPlainText().section('\n', 1), QString::fromUtf8("[tester] h\xc3\xa9llo"));

        // Without the echo, nothing of the own line shows.
        Server().SetBehaviour(ServerDouble::RoomRelay, false);
        Log("lobby")->clear();
        lp_input->setText("unheard");
        QTest::keyClick(lp_input, Qt::Key_Return);
        QVERIFY(Server().WaitForFrameCount(ServerCode::RoomChat, l_sent + 3));
        Say("lobby", "bob", "after");
        QTRY_COMPARE(Log("lobby")->toPlainText(), QString("[bob] after"));
        Server().SetBehaviour(ServerDouble::RoomRelay, true);
    }

    // Status lines never cut the log; the next chat line over the bound does, and
    // the log is rebuilt from what remains.
    void logBound()
    {
        QTextBrowser* lp_log = Log("attic");
        lp_log->clear();
        Tab("attic")->AddStatusMessage("first <line>");
        QCOMPARE(lp_log->toPlainText(), QString("* first <line>"));
        const std::string l_filler(200, 'x');
        while (lp_log->document()->toHtml().size() <= ChatLogMaxHtml() + 20000)
            for (int l_line = 0; l_line < 100; ++l_line)
                Tab("attic")->AddStatusMessage(l_filler);
        QVERIFY(lp_log->toPlainText().startsWith("* first <line>"));
        Say("attic", "bob", "newest");
        QTRY_VERIFY(lp_log->toPlainText().endsWith("[bob] newest"));
        QVERIFY(!lp_log->toPlainText().contains("first"));
        QVERIFY(lp_log->document()->toHtml().size() <= ChatLogMaxHtml());
        QVERIFY(lp_log->updatesEnabled());
    }

    // The log knows the length of its HTML after every line, chat lines and status
    // lines alike, through two cuts: names and texts with links, "&", markup and
    // UTF-8, some of them through the server.
    void trackedLength()
    {
        using namespace ChatLogScene;
        const LoweredBound l_bound;
        RoomForm* lp_tab = Tab("attic");
        QTextBrowser* lp_log = Log("attic");
        lp_log->clear();
        std::mt19937 l_random(5);
        LengthWatch l_watch(lp_log);
        for (int l_line = 1; l_watch.Cuts() < 2; ++l_line)
        {
            if (l_random() % 6 == 0)
                lp_tab->AddStatusMessage(RandomText(l_random, 8));
            else if (l_line % 10 == 0)
            {
                const int l_characters = lp_log->document()->characterCount();
                Say("attic", QByteArray::fromStdString("s\xc3\xa9n & " + RandomText(l_random, 2)),
                    QByteArray::fromStdString(RandomText(l_random, 30)));
                QTRY_VERIFY(lp_log->document()->characterCount() != l_characters);
            }
            else
                lp_tab->OnRoomChat("attic", RandomText(l_random, 2), RandomText(l_random, 30));
            const QString l_mismatch = l_watch.AfterLine();
            QVERIFY2(l_mismatch.isEmpty(), qPrintable(QString("line %1: %2").arg(l_line).arg(l_mismatch)));
        }
        QCOMPARE(l_watch.Counted(), l_watch.Expected());
    }

    // The toggle's text follows the room's flag, whoever changes it.
    void autojoinText()
    {
        ItemPtr l_lobby = d.GetType("room")->GetItem("lobby");
        QCOMPARE(AutojoinText("lobby"), QString("Auto-Join Room [off]"));
        l_lobby.NewItem("room_autojoin");
        QCOMPARE(AutojoinText("lobby"), QString("Auto-Join Room [on]"));
        QCOMPARE(AutojoinText("attic"), QString("Auto-Join Room [off]"));
        // The toolbar's own toggle flips the flag of the tab's room.
        QAction* lp_toggle = nullptr;
        AutojoinText("lobby");
        for (QAction* lp_action : actionBar->actions())
            if (lp_action->isVisible() && lp_action->text() == "Auto-Join Room [on]")
                lp_toggle = lp_action;
        QVERIFY(lp_toggle != nullptr);
        lp_toggle->trigger();
        QVERIFY(!l_lobby.IsConnected("room_autojoin"));
        QCOMPARE(AutojoinText("lobby"), QString("Auto-Join Room [off]"));

        // A new tab of a marked room starts with "[on]".
        d.GetType("room")->GetItem("den")->NewItem("room_autojoin");
        QVERIFY(Join("den"));
        QCOMPARE(AutojoinText("den"), QString("Auto-Join Room [on]"));
        QCOMPARE(actionBar->GetKey("room"), QString("den"));
    }

    // The user menu of a row, by the name in the row.
    void contextMenu()
    {
        QTreeWidget* lp_users = Users("lobby");
        QTreeWidgetItem* lp_row = Row("lobby", "amy");
        QVERIFY(lp_row != nullptr);
        const QPoint l_point = lp_users->visualItemRect(lp_row).center();
        QStringList l_entries;
        QTimer::singleShot(0, [&] {
            auto* lp_menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (lp_menu == nullptr)
                return;
            l_entries = MenuTexts(lp_menu);
            for (QAction* lp_action : lp_menu->actions())
                if (lp_action->text() == "Message user")
                {
                    lp_menu->close();
                    lp_action->trigger();
                }
        });
        emit lp_users->customContextMenuRequested(l_point);
        QVERIFY(l_entries.contains("Message user"));
        QVERIFY(!User("amy").HasItem("user_chat_widget").IsNull());
        // Outside every row: no menu.
        bool l_popped = false;
        QTimer::singleShot(0, [&] { l_popped = QApplication::activePopupWidget() != nullptr; if (l_popped) QApplication::activePopupWidget()->close(); });
        const QPoint l_empty(5, lp_users->viewport()->height() - 2);
        QVERIFY(lp_users->itemAt(l_empty) == nullptr);
        emit lp_users->customContextMenuRequested(l_empty);
        QTest::qWait(0);
        QVERIFY(!l_popped);
    }

    void grabRoomTab()
    {
        Say("lobby", "bob", "see http://example.org/x for <details> & more");
        QTRY_VERIFY(Log("lobby")->toPlainText().contains("details"));
        auto* lp_tabs = qobject_cast<QTabWidget*>(ClientScene::Find("tabControl"));
        lp_tabs->setCurrentWidget(ClientScene::FindWidget("roomsTab"));
        qobject_cast<QTabWidget*>(ClientScene::Find("roomsTabControl"))->setCurrentWidget(Tab("lobby"));
        QTRY_VERIFY(Tab("lobby")->isVisible());
        const QImage l_image = Tab("lobby")->grab().toImage();
        QVERIFY(ClientScene::HasContent(l_image));
        l_image.save(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR", QDir::currentPath()) + "/room_tab.png");
        m_window.mp_window->grab().save(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR", QDir::currentPath()) + "/room_tab_window.png");
    }

    // Leaving deletes the tab at once; later changes of the room reach no handler
    // of it.
    void leavingDeletesTab()
    {
        QPointer<RoomForm> lp_attic = Tab("attic");
        gp_server->LeaveRoom("attic");
        QTRY_VERIFY(lp_attic.isNull());
        QVERIFY(Tab("attic") == nullptr);
        ItemPtr l_attic = d.GetType("room")->GetItem("attic");
        l_attic.NewItem("room_autojoin");
        l_attic.Disconnect("room_autojoin");
        Entered("attic", "ghost", 1, 1, "DE");
        Say("attic", "bob", "anyone?");
        Left("attic", "zed");
        l_attic.NewItem("in_room");
        l_attic.Disconnect("in_room");
        Entered("lobby", "marker3");
        QTRY_VERIFY(Row("lobby", "marker3") != nullptr);
        QVERIFY(Tab("attic") == nullptr);
    }

    // Last: the connection drops. The tab stays with its list, says so once, keeps
    // what is typed meanwhile, and after the next login joins again and rebuilds the
    // list from the answer: a known user shows the values it held when it met the
    // room, a new one those of the answer.
    void survivesReconnection()
    {
        Entered("lobby", "old", 2048, 5, "DE");
        QTRY_COMPARE(RowText("lobby", "old"), QString("old|5|2.0"));
        Server().SetHandler(ServerCode::EnterRoom, [this](const WireFrame& i_frame) {
            QByteArray l_room;
            i_frame.Reader().String(l_room);
            QList<Member> l_members{{SELF, 0, 0, {}}};
            if (l_room == "lobby")
                l_members << Member{"old", 8192, 500, "FR"} << Member{"fresh", 3072, 9, "NL"};
            Server().Send(i_frame.session, ServerCode::EnterRoom, JoinAnswer(l_room, l_members));
        });
        Log("lobby")->clear();
        const QStringList l_before = Rows("lobby");
        const int l_logins = Server().Logins().size();
        const int l_sent = SentLines().size();
        const int l_enters = Server().FramesWithCode(ServerCode::EnterRoom).size();
        Server().Kick(Session());
        QTRY_VERIFY(!gp_server->IsConnected());
        QTRY_COMPARE(Log("lobby")->toPlainText(), QString("* Disconnected."));
        QCOMPARE(Rows("lobby"), l_before);
        QVERIFY(Tab("lobby") != nullptr);

        Input("lobby")->setText("lost?");
        QTest::keyClick(Input("lobby"), Qt::Key_Return);
        QCOMPARE(Input("lobby")->text(), QString("lost?"));

        gp_server->AttemptReconnect();
        QVERIFY(Server().WaitForLogin(l_logins + 1));
        QTRY_VERIFY(Server().FramesWithCode(ServerCode::EnterRoom).size() > l_enters);
        QTRY_VERIFY(Row("lobby", "fresh") != nullptr);
        QTRY_COMPARE(Rows("lobby"), (QStringList{"fresh|9|3.0", "old|5|2.0", QString::fromLatin1(SELF) + "||"}));
        QVERIFY(ClientScene::SameIcon(Row("lobby", "old")->icon(1), QIcon(":/resources/flags/de.png")));
        QVERIFY(ClientScene::SameIcon(Row("lobby", "fresh")->icon(1), QIcon(":/resources/flags/nl.png")));
        QCOMPARE(Log("lobby")->toPlainText(), QString("* Disconnected.\n* Reconnected."));
        QCOMPARE(SentLines().size(), l_sent);
        QCOMPARE(qobject_cast<QTabWidget*>(ClientScene::Find("roomsTabControl"))->count(), 2);
        Server().ClearHandler(ServerCode::EnterRoom);
    }
};

int main(int argc, char** argv)
{
    return UserListScene::Main<TestRoomForm>(argc, argv);
}

#include "tst_roomform.moc"
