// Private chat tabs in the real window, logged in to the server double: a message
// opens its sender's tab with one notification, the log shows markup as text and
// stays bounded, the own lines carry the name of the moment, and a line typed while
// offline stays in the input.

#include "support/ChatLogScene.h"
#include "support/ScriptedUser.h"
#include "support/UserListScene.h"

#include "app/EventToolBar.h"
#include "social/ChatForm.h"
#include "social/ChatLog.h"

#include <QPointer>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

using namespace UserListScene;

class TestChatForm : public QObject
{
    Q_OBJECT

private:
    Window m_window;
    ScriptedUser m_pat{"pat"};

    ServerDouble& Server() { return m_window.m_server; }

    static QTabWidget* Tabs(const char* ip_name) { return qobject_cast<QTabWidget*>(ClientScene::Find(ip_name)); }

    static ChatForm* Tab(const QString& i_user) { return ChatLogScene::ChatTab(Tabs("chatTabControl"), i_user); }
    static QTextBrowser* Log(const QString& i_user) { return Tab(i_user)->findChild<QTextBrowser*>("chatView"); }
    static QLineEdit* Input(const QString& i_user) { return Tab(i_user)->findChild<QLineEdit*>("chatEdit"); }
    static QString LogText(const QString& i_user) { return ChatLogScene::ChatText(Tabs("chatTabControl"), i_user); }

    // The notification toolbar's entries, without its blank placeholder.
    static QStringList Notes()
    {
        QStringList l_notes;
        for (QAction* lp_action : eventToolBar->actions())
            if (lp_action->isVisible() && !lp_action->text().isEmpty())
                l_notes << lp_action->text();
        return l_notes;
    }

    QStringList SentLines() { return UserListScene::SentLines(Server(), ServerCode::PrivateChat); }

    static void ShowRooms()
    {
        Tabs("tabControl")->setCurrentWidget(ClientScene::FindWidget("roomsTab"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_pat.ConnectAndLogIn(Server().Port()));
        QVERIFY(m_window.Start(ServerDouble::PrivateChatRelay | ServerDouble::UserStatusReplies | ServerDouble::AddressLookup));
    }

    void cleanupTestCase() { m_window.Stop(); }

    // The first message opens the tab with one entry on the notification toolbar;
    // a second adds none; showing the tab takes the entry away.
    void firstMessageOpensTab()
    {
        ShowRooms();
        m_pat.SendPrivateChat(SELF, "hello");
        QTRY_COMPARE(LogText("pat"), QString("[pat] hello"));
        QTRY_COMPARE(Notes(), QStringList{"pat"});
        m_pat.SendPrivateChat(SELF, "still there?");
        QTRY_COMPARE(LogText("pat"), QString("[pat] hello\n[pat] still there?"));
        QCOMPARE(Notes(), QStringList{"pat"});
        QCOMPARE(Tabs("chatTabControl")->count(), 1);
        QVERIFY(Log("pat")->openExternalLinks());

        Tabs("tabControl")->setCurrentWidget(ClientScene::FindWidget("chatTab"));
        QTRY_VERIFY(Tab("pat")->isVisible());
        QCOMPARE(Notes(), QStringList());
        // The tab's item holds the form's own address.
        QCOMPARE(User("pat").HasItem("user_chat_widget").AsPointer<ChatForm>(), Tab("pat"));
    }

    void received_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("links");
        QTest::newRow("markup and a link") << QByteArray("<b>x</b> & http://a.b/?c=1&d=2")
                                           << "[pat] <b>x</b> & http://a.b/?c=1&d=2" << QStringList{"http://a.b/?c=1&d=2"};
        QTest::newRow("UTF-8") << QByteArray("\xc3\xa0 bient\xc3\xb4t") << QString::fromUtf8("[pat] \xc3\xa0 bient\xc3\xb4t")
                               << QStringList();
    }

    void received()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, shown);
        QFETCH(QStringList, links);
        Log("pat")->clear();
        m_pat.SendPrivateChat(SELF, text);
        QTRY_COMPARE(LogText("pat"), shown);
        QCOMPARE(Links(Log("pat")), links);
    }

    // The own line shows at once under the name of the moment, as typed, and goes
    // to the server as UTF-8; an empty line does nothing.
    void ownLines()
    {
        Log("pat")->clear();
        const int l_sent = SentLines().size();
        QLineEdit* lp_input = Input("pat");
        lp_input->clear();
        QTest::keyClick(lp_input, Qt::Key_Return);
        lp_input->setText(QString::fromUtf8("<i>\xc3\xa9</i> http://x.y/z"));
        QTest::keyClick(lp_input, Qt::Key_Return);
        QCOMPARE(lp_input->text(), QString());
        QCOMPARE(LogText("pat"), QString::fromUtf8("[tester] <i>\xc3\xa9</i> http://x.y/z"));
        SetSetting("username", "other<name>");
        lp_input->setText("  spaced  ");
        QTest::keyClick(lp_input, Qt::Key_Return);
        // HTML folds the spaces of the log; the server gets them all.
        QCOMPARE(LogText("pat").section('\n', 1).simplified(), QString("[other<name>] spaced"));
        SetSetting("username", SELF.toStdString());
        QVERIFY(Server().WaitForFrameCount(ServerCode::PrivateChat, l_sent + 2));
        QCOMPARE(SentLines().mid(l_sent), (QStringList{QString::fromUtf8("pat|<i>\xc3\xa9</i> http://x.y/z"), "pat|  spaced  "}));
        QVERIFY(m_pat.WaitForFrameCount(ServerCode::PrivateChat, 2));
    }

    // A flooding peer cannot grow the log without bound: the oldest lines go.
    void logBound()
    {
        ChatForm* lp_form = Tab("pat");
        Log("pat")->clear();
        lp_form->AddChat("first");
        const std::string l_filler(1000, 'y');
        for (int l_line = 0; l_line < 400; ++l_line)
            lp_form->AddChat(l_filler);
        lp_form->AddChat("last");
        QVERIFY(Log("pat")->document()->toHtml().size() <= ChatLogMaxHtml() + 2000);
        QVERIFY(!LogText("pat").contains("first"));
        QVERIFY(LogText("pat").endsWith("[pat] last"));
    }

    // The log knows the length of its HTML after every line, the other user's and
    // the own ones under a name with "&" and UTF-8, through two cuts.
    void trackedLength()
    {
        using namespace ChatLogScene;
        const LoweredBound l_bound;
        ChatForm* lp_form = Tab("pat");
        QTextBrowser* lp_log = Log("pat");
        lp_log->clear();
        SetSetting("username", "t\xe9ster & co");
        std::mt19937 l_random(6);
        LengthWatch l_watch(lp_log);
        for (int l_line = 1; l_watch.Cuts() < 2; ++l_line)
        {
            if (l_random() % 6 == 0)
            {
                Input("pat")->setText(QString::fromUtf8(RandomText(l_random, 30)) + "!");
                QTest::keyClick(Input("pat"), Qt::Key_Return);
                QCOMPARE(Input("pat")->text(), QString());
            }
            else
                lp_form->AddChat(RandomText(l_random, 30));
            const QString l_mismatch = l_watch.AfterLine();
            QVERIFY2(l_mismatch.isEmpty(), qPrintable(QString("line %1: %2").arg(l_line).arg(l_mismatch)));
        }
        QCOMPARE(l_watch.Counted(), l_watch.Expected());
        SetSetting("username", SELF.toStdString());
    }

    // A closed tab goes with its item; the next message opens a new, empty one.
    void reopenedTabStartsEmpty()
    {
        QPointer<ChatForm> lp_old = Tab("pat");
        emit Tabs("chatTabControl")->tabCloseRequested(Tabs("chatTabControl")->indexOf(lp_old));
        QTRY_VERIFY(lp_old.isNull());
        QVERIFY(User("pat").HasItem("user_chat_widget").IsNull());
        m_pat.SendPrivateChat(SELF, "back");
        QTRY_COMPARE(LogText("pat"), QString("[pat] back"));
        // A form deleted with the window's own item still in place takes it along.
        const Value l_address(Tab("pat"));
        delete Tab("pat");
        QVERIFY(d.GetType("user_chat_widget")->HasItem(l_address).IsNull());
        QVERIFY(User("pat").HasItem("user_chat_widget").IsNull());
    }

    void grabChatTab()
    {
        m_pat.SendPrivateChat(SELF, "see http://example.org/a?b=c&d=e <soon>");
        QTRY_VERIFY(Tab("pat") != nullptr);
        const int l_sent = SentLines().size();
        Input("pat")->setText("thanks");
        QTest::keyClick(Input("pat"), Qt::Key_Return);
        QVERIFY(Server().WaitForFrameCount(ServerCode::PrivateChat, l_sent + 1));
        Tabs("tabControl")->setCurrentWidget(ClientScene::FindWidget("chatTab"));
        Tabs("chatTabControl")->setCurrentWidget(Tab("pat"));
        QTRY_VERIFY(Tab("pat")->isVisible());
        const QImage l_image = Tab("pat")->grab().toImage();
        QVERIFY(ClientScene::HasContent(l_image));
        l_image.save(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR", QDir::currentPath()) + "/chat_tab.png");
    }

    // Last: offline, a typed line is neither shown nor sent, and stays in the input.
    void offlineKeepsInput()
    {
        Log("pat")->clear();
        const int l_sent = SentLines().size();
        gp_server->Disconnect();
        QTRY_VERIFY(!gp_server->IsConnected());
        Input("pat")->setText("are you there?");
        QTest::keyClick(Input("pat"), Qt::Key_Return);
        QCOMPARE(Input("pat")->text(), QString("are you there?"));
        QCOMPARE(LogText("pat"), QString());
        QTest::qWait(100);
        QCOMPARE(SentLines().size(), l_sent);
    }
};

int main(int argc, char** argv)
{
    return UserListScene::Main<TestChatForm>(argc, argv);
}

#include "tst_chatform.moc"
