// Chat tabs that incoming messages open, in the real window logged in to the server
// double, with their ceiling lowered: past it a new sender's message opens no tab,
// is acknowledged all the same, goes to the "Private Chat" log with its sender and
// text, and is counted in one notice, first on the notification bar, that counts
// until the user clicks it or looks at the log; a sender whose tab is open, and the
// tabs the user opens, are never refused; a closed tab makes room.

#include "support/ChatLogScene.h"
#include "support/LogCapture.h"
#include "support/UserListScene.h"
#include "support/Patience.h"
#include "support/Wire.h"

#include "app/EventToolBar.h"
#include "app/FocusWidgetAndParents.h"
#include "app/MainWindow.h"
#include "data/Log.h"
#include "data/gui/DiagnosticsForm.h"
#include "social/ChatForm.h"
#include "social/RoomTabWidget.h"

#include <QTextBrowser>

using namespace UserListScene;

class TestChatCeiling : public QObject
{
    Q_OBJECT

private:
    static constexpr int CEILING = 3;
    // A flood as a user reported it: bursts of ten thousand messages, each from a
    // sender of its own.
    static constexpr int FLOOD_BURST = 10000;
    Window m_window;
    quint32 m_nextId = 1;
    QList<quint32> m_sentIds;

    ServerDouble& Server() { return m_window.m_server; }

    static QTabWidget* Tabs(const char* ip_name) { return qobject_cast<QTabWidget*>(ClientScene::Find(ip_name)); }

    static QStringList ChatTabs()
    {
        QStringList l_tabs;
        for (int l_tab = 0; l_tab < Tabs("chatTabControl")->count(); ++l_tab)
            l_tabs << Tabs("chatTabControl")->tabText(l_tab);
        return l_tabs;
    }

    static ChatForm* Tab(const QString& i_user) { return ChatLogScene::ChatTab(Tabs("chatTabControl"), i_user); }

    static QString ChatText(const QString& i_user) { return ChatLogScene::ChatText(Tabs("chatTabControl"), i_user); }

    // The notification toolbar's entries that tell of messages not shown.
    static QStringList Notices()
    {
        QStringList l_notes;
        for (QAction* lp_action : eventToolBar->actions())
            if (lp_action->text().startsWith("Not shown"))
                l_notes << lp_action->text();
        return l_notes;
    }

    // The notice's button on the notification bar, null when it is not there.
    static QAction* NoticeAction()
    {
        for (QAction* lp_action : eventToolBar->actions())
            if (lp_action->text().startsWith("Not shown"))
                return lp_action;
        return nullptr;
    }

    static QString NoticeText(int i_messages, const QString& i_senders)
    {
        return QString("Not shown: %1 message%2 from %3 (too many chat tabs)").arg(i_messages).arg(i_messages == 1 ? "" : "s", i_senders);
    }

    // The "Private Chat" page of the diagnostics log.
    static QTextBrowser* ChatLogPage()
    {
        // Lines reach the tab at the next turn of the event loop.
        diagnosticsForm->FlushLogLines();
        auto* lp_logs = Tabs("logTabWidget");
        for (int l_tab = 0; l_tab < lp_logs->count(); ++l_tab)
            if (lp_logs->tabText(l_tab) == "Private Chat")
                return qobject_cast<QTextBrowser*>(lp_logs->widget(l_tab));
        return nullptr;
    }

    // The lines of the "Private Chat" page of the diagnostics log, without their time.
    static QStringList ChatLogLines()
    {
        QTextBrowser* lp_log = ChatLogPage();
        if (lp_log == nullptr)
            return {};
        QStringList l_lines;
        for (const QString& l_line : lp_log->toPlainText().split('\n'))
            l_lines << l_line.section("] ", 1);
        return l_lines;
    }

    // The user sees the notice's news, by a click on it or by opening the log, then
    // goes back to the rooms: the notice has left the bar.
    static void SeeNotice(bool i_byClick)
    {
        QVERIFY(ChatLogPage() != nullptr);
        if (i_byClick)
        {
            QVERIFY(NoticeAction() != nullptr);
            NoticeAction()->trigger();
        }
        else
            FocusWidgetAndParents(ChatLogPage());
        QTRY_VERIFY(ChatLogPage()->isVisible());
        QCOMPARE(Notices(), QStringList());
        Tabs("tabControl")->setCurrentWidget(ClientScene::FindWidget("roomsTab"));
        QTRY_VERIFY(!ChatLogPage()->isVisible());
    }

    // Senders of their own, past the ceiling: none of them gets a tab.
    void Flood(const QByteArray& i_prefix, int i_messages)
    {
        for (int l_message = 0; l_message < i_messages; ++l_message)
            Deliver(i_prefix + QByteArray::number(l_message), "flood");
        WaitForAcks();
    }

    // Code 22 from the server, as it relays a user's message.
    void Deliver(const QByteArray& i_user, const QByteArray& i_text)
    {
        const quint32 l_id = m_nextId++;
        m_sentIds << l_id;
        QVERIFY(Server().Send(Server().SessionOfUser(SELF), ServerCode::PrivateChat,
                              WireWriter().UInt32(l_id).UInt32(1700000000).String(i_user).String(i_text).UInt8(1).Bytes()));
    }

    // Every message delivered so far has been acknowledged with its id; the window
    // handled each before its acknowledgement went out.
    void WaitForAcks()
    {
        QVERIFY(Server().WaitForFrameCount(ServerCode::PrivateChatAck, int(m_sentIds.size())));
        QList<quint32> l_acked;
        for (const WireFrame& l_frame : Server().FramesWithCode(ServerCode::PrivateChatAck))
        {
            quint32 l_id = 0;
            WireReader l_reader = l_frame.Reader();
            QVERIFY(l_reader.UInt32(l_id));
            l_acked << l_id;
        }
        QCOMPARE(l_acked, m_sentIds);
    }

private slots:
    void initTestCase()
    {
        MainWindow::s_maximumMessageOpenedChats = CEILING;
        QVERIFY(m_window.Start(ServerDouble::UserStatusReplies | ServerDouble::AddressLookup));
        // The user looks at the rooms: chat tabs and the log are out of sight.
        Tabs("tabControl")->setCurrentWidget(ClientScene::FindWidget("roomsTab"));
    }

    void cleanupTestCase()
    {
        m_window.Stop();
        MainWindow::s_maximumMessageOpenedChats = MainWindow::MAXIMUM_MESSAGE_OPENED_CHATS;
    }

    // Up to the ceiling each new sender gets a tab; past it none, each message is
    // acknowledged and logged with its sender and text, and one notice counts the
    // messages and their senders. A tab the user opened does not count.
    void pastCeiling()
    {
        mainWindow->OpenChatForm("mine");
        Tabs("tabControl")->setCurrentWidget(ClientScene::FindWidget("roomsTab"));
        for (int l_sender = 0; l_sender < CEILING; ++l_sender)
            Deliver("early" + QByteArray::number(l_sender), "hi");
        Deliver("late0", "first <b>flood</b>");
        Deliver("late1", "second");
        Deliver("late0", "third");
        Deliver("late2", QByteArray("\xc3\xa9t\xc3\xa9"));
        WaitForAcks();

        QCOMPARE(ChatTabs(), (QStringList{"mine", "early0", "early1", "early2"}));
        QCOMPARE(ChatText("early2"), QString("[early2] hi"));
        QCOMPARE(ChatLogLines(), (QStringList{"Message from late0 not shown, too many chat tabs: first <b>flood</b>",
                                             "Message from late1 not shown, too many chat tabs: second",
                                             "Message from late0 not shown, too many chat tabs: third",
                                             QString::fromUtf8("Message from late2 not shown, too many chat tabs: \xc3\xa9t\xc3\xa9")}));
        QTRY_COMPARE_WITH_TIMEOUT(Notices(), QStringList{"Not shown: 4 messages from 3 users (too many chat tabs)"}, kPatientWaitMs);
    }

    // A sender whose tab is open is heard at the ceiling, and so is the user's own
    // tab; the user can still open tabs; the burst keeps its one notice.
    void knownSendersHeard()
    {
        Deliver("early1", "still here");
        Deliver("mine", "and me");
        Deliver("late3", "more");
        WaitForAcks();
        QCOMPARE(ChatText("early1"), QString("[early1] hi\n[early1] still here"));
        QCOMPARE(ChatText("mine"), QString("[mine] and me"));
        mainWindow->OpenChatForm("chosen");
        QCOMPARE(ChatTabs(), (QStringList{"mine", "early0", "early1", "early2", "chosen"}));
        QTRY_COMPARE_WITH_TIMEOUT(Notices(), QStringList{"Not shown: 5 messages from 4 users (too many chat tabs)"}, kPatientWaitMs);
    }

    // The notice brings the log forward; a closed tab that a message opened makes
    // room for the next new sender.
    void closedTabMakesRoom()
    {
        Tabs("tabControl")->setCurrentWidget(ClientScene::FindWidget("roomsTab"));
        QTRY_VERIFY(!Tabs("logTabWidget")->isVisible());
        const QImage l_image = mainWindow->grab().toImage();
        QVERIFY(ClientScene::HasContent(l_image));
        l_image.save(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR", QDir::currentPath()) + "/chat_ceiling_notice.png");

        QAction* lp_notice = nullptr;
        for (QAction* lp_action : eventToolBar->actions())
            if (lp_action->text().startsWith("Not shown"))
                lp_notice = lp_action;
        QVERIFY(lp_notice != nullptr);
        lp_notice->trigger();
        QTRY_VERIFY(Tabs("logTabWidget")->isVisible());
        QCOMPARE(Tabs("logTabWidget")->tabText(Tabs("logTabWidget")->currentIndex()), QString("Private Chat"));

        QPointer<ChatForm> lp_early = Tab("early0");
        emit Tabs("chatTabControl")->tabCloseRequested(Tabs("chatTabControl")->indexOf(lp_early));
        QTRY_VERIFY(lp_early.isNull());
        Deliver("late4", "room now");
        WaitForAcks();
        QCOMPARE(ChatText("late4"), QString("[late4] room now"));
        Deliver("late5", "not again");
        WaitForAcks();
        QVERIFY(Tab("late5") == nullptr);
    }

    // Once the notice has been seen, by a click or by opening the log, the next
    // message not shown brings it back, counting from that message alone.
    void noticeCountsAfterSeen_data()
    {
        QTest::addColumn<bool>("byClick");
        QTest::newRow("clicked") << true;
        QTest::newRow("log opened") << false;
    }

    void noticeCountsAfterSeen()
    {
        QFETCH(bool, byClick);
        Tabs("tabControl")->setCurrentWidget(ClientScene::FindWidget("roomsTab"));
        Deliver("unseen0", "a");
        Deliver("unseen1", "b");
        WaitForAcks();
        QCOMPARE(Notices().size(), 1);
        SeeNotice(byClick);
        if (QTest::currentTestFailed())
            return;
        Deliver("after", "c");
        WaitForAcks();
        QCOMPARE(Notices(), QStringList{NoticeText(1, "1 user")});
    }

    // Floods one after another and no click: the notice adds them all up, a flood
    // of a single message included, and the senders it tells apart stay bounded.
    // Nothing of the count may hang on how far apart the floods come.
    void noticeCountsEveryBurst()
    {
        SeeNotice(false);
        if (QTest::currentTestFailed())
            return;
        Flood("first", FLOOD_BURST);
        QTRY_COMPARE_WITH_TIMEOUT(Notices(), QStringList{NoticeText(FLOOD_BURST, QString("%1 users").arg(FLOOD_BURST))}, kPatientWaitMs);
        Flood("second", FLOOD_BURST);
        const QString l_senders = QString("at least %1 users").arg(MainWindow::MAXIMUM_COUNTED_SENDERS);
        QTRY_COMPARE_WITH_TIMEOUT(Notices(), QStringList{NoticeText(2 * FLOOD_BURST, l_senders)}, kPatientWaitMs);
        Flood("third", 1);
        QTRY_COMPARE_WITH_TIMEOUT(Notices(), QStringList{NoticeText(2 * FLOOD_BURST + 1, l_senders)}, kPatientWaitMs);
    }

    // Only the current chat tab carries a close button, and a click on it closes
    // that tab; it follows the current tab.
    void closeButtonOnCurrentTab()
    {
        Tabs("tabControl")->setCurrentWidget(ClientScene::FindWidget("chatTab"));
        QTabWidget* lp_tabs = Tabs("chatTabControl");
        lp_tabs->setCurrentWidget(Tab("early1"));
        auto* lp_bar = qobject_cast<ChatTabBar*>(lp_tabs->tabBar());
        QVERIFY(lp_bar != nullptr);
        QTRY_VERIFY(lp_bar->CloseButton() != nullptr && lp_bar->CloseButton()->isVisible());
        int l_buttons = 0;
        for (int l_tab = 0; l_tab < lp_bar->count(); ++l_tab)
            for (QTabBar::ButtonPosition l_side : {QTabBar::LeftSide, QTabBar::RightSide})
                if (QWidget* lp_button = lp_bar->tabButton(l_tab, l_side))
                {
                    ++l_buttons;
                    QCOMPARE(l_tab, lp_bar->currentIndex());
                    QCOMPARE(lp_button, lp_bar->CloseButton());
                }
        QCOMPARE(l_buttons, 1);
        QPointer<ChatForm> lp_closed = Tab("early1");
        lp_bar->CloseButton()->click();
        QTRY_VERIFY(lp_closed.isNull());
        QVERIFY(!ChatTabs().contains("early1"));
        QTRY_VERIFY(lp_bar->CloseButton() != nullptr && lp_bar->CloseButton()->isVisible());
        QCOMPARE(lp_bar->tabButton(lp_bar->currentIndex(), QTabBar::ButtonPosition(lp_bar->style()->styleHint(
                                                            QStyle::SH_TabBar_CloseButtonPosition, nullptr, lp_bar))),
                 lp_bar->CloseButton());
        Tabs("tabControl")->setCurrentWidget(ClientScene::FindWidget("roomsTab"));
    }

    // Tabs opened out of sight by many senders: each opens, but the notification
    // bar stops taking chat buttons at its bound. A message not shown then puts its
    // notice in front of them all, in view at the window's first size, while the
    // chat buttons keep the order they came in.
    void crowdedBar()
    {
        if (NoticeAction() != nullptr)
            SeeNotice(false);
        if (QTest::currentTestFailed())
            return;
        QStringList l_buttons;
        if (eventToolBar->ButtonCount() > 0)
            for (QAction* lp_action : eventToolBar->actions())
                l_buttons << lp_action->text();
        MainWindow::s_maximumMessageOpenedChats = 1000;
        const int l_before = int(ChatTabs().size());
        const int l_crowd = ChatForm::MAXIMUM_CHAT_BUTTONS + 5;
        for (int l_sender = 0; l_sender < l_crowd; ++l_sender)
            Deliver("crowd" + QByteArray::number(l_sender), "x");
        WaitForAcks();
        QCOMPARE(int(ChatTabs().size()), l_before + l_crowd);
        QCOMPARE(ChatText("crowd" + QString::number(l_crowd - 1)), QString("[crowd%1] x").arg(l_crowd - 1));
        QCOMPARE(eventToolBar->ButtonCount(), ChatForm::MAXIMUM_CHAT_BUTTONS);
        QCOMPARE(int(eventToolBar->actions().size()), ChatForm::MAXIMUM_CHAT_BUTTONS);
        MainWindow::s_maximumMessageOpenedChats = CEILING;

        for (int l_sender = 0; l_buttons.size() < ChatForm::MAXIMUM_CHAT_BUTTONS; ++l_sender)
            l_buttons << "crowd" + QString::number(l_sender);
        Deliver("stranger", "over the top");
        WaitForAcks();
        QVERIFY(NoticeAction() != nullptr);
        QWidget* lp_notice = eventToolBar->widgetForAction(NoticeAction());
        QVERIFY(lp_notice != nullptr);
        QTRY_VERIFY(lp_notice->isVisible());
        QVERIFY2(eventToolBar->rect().contains(lp_notice->geometry()),
                 qPrintable(QString("notice at %1,%2 %3x%4, bar %5x%6")
                                .arg(lp_notice->x()).arg(lp_notice->y()).arg(lp_notice->width()).arg(lp_notice->height())
                                .arg(eventToolBar->width()).arg(eventToolBar->height())));
        l_buttons.prepend(NoticeText(1, "1 user"));
        QStringList l_shown;
        for (QAction* lp_action : eventToolBar->actions())
            l_shown << lp_action->text();
        QCOMPARE(l_shown, l_buttons);
        const QImage l_image = mainWindow->grab().toImage();
        QVERIFY(ClientScene::HasContent(l_image));
        l_image.save(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR", QDir::currentPath()) + "/chat_ceiling_crowded_notice.png");
    }

    // A sender's name as long as the server may send leaves the start of it and its
    // length on the line, with room for the text; the sender still counts once.
    void longSenderCut()
    {
        SeeNotice(false);
        if (QTest::currentTestFailed())
            return;
        const QByteArray l_name = QByteArray("n").repeated(131000);
        Deliver(l_name, "hi");
        Deliver(l_name, "again");
        WaitForAcks();
        const QString l_head = "Message from " + QString("n").repeated(256) + "... [a name of 131,000 bytes]";
        QCOMPARE(ChatLogLines().mid(ChatLogLines().size() - 2),
                 QStringList({l_head + " not shown, too many chat tabs: hi", l_head + " not shown, too many chat tabs: again"}));
        QTRY_COMPARE_WITH_TIMEOUT(Notices(), QStringList{NoticeText(2, "1 user")}, kPatientWaitMs);
    }

    // A refused message of 131,000 bytes leaves a line of the bounded length in the
    // tab and in the log file, its text cut between whole characters and marked
    // with its length.
    void longMessageCut()
    {
        const QString l_folder = GetLogFolder();
        QVERIFY(QDir().mkpath(l_folder));
        // The log looks for its folder again now, not within the second.
        SetLogFolder(l_folder);
        const QByteArray l_smile("\xf0\x9f\x98\x80");
        Deliver("huge", l_smile.repeated(131000 / 4));
        WaitForAcks();
        QVERIFY(Tab("huge") == nullptr);

        const QString l_head = "Message from huge not shown, too many chat tabs: ";
        const QString l_mark = "... [cut, a text of 131,000 bytes]";
        const QString l_shown = ChatLogLines().last();
        QVERIFY2(l_shown.size() <= MAXIMUM_LOG_TEXT_LENGTH, qPrintable(QString::number(l_shown.size())));
        const QString l_kept = QString::fromUtf8(l_smile).repeated(int(MAXIMUM_LOG_TEXT_LENGTH - l_head.size() - l_mark.size()) / 2);
        QCOMPARE(l_shown, l_head + l_kept + l_mark);

        // The file holds the same line, in 8-bit text.
        QStringList l_file = ReadLogFile(l_folder + "/" + MainWindow::CHAT_LOG_AREA + ".log");
        QVERIFY(QDir(l_folder).removeRecursively());
        SetLogFolder(l_folder);
        QCOMPARE(l_file.size(), 2);
        QCOMPARE(l_file[0].section("] ", 1), QString::fromLatin1((l_head + l_kept + l_mark).toLatin1()));
    }
};

int main(int argc, char** argv)
{
    return UserListScene::Main<TestChatCeiling>(argc, argv);
}

#include "tst_chatceiling.moc"
