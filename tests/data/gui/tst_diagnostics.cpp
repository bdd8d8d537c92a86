#include <QtTest>

#include <QApplication>
#include <QHBoxLayout>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTreeWidget>

#include "data/Log.h"
#include "data/gui/DiagnosticsForm.h"
#include "support/AssertionProbe.h"
#include "support/LogCapture.h"

// The form declares its item types once per process, so every test here shares one
// form; the stops on a second declaration run in child processes.

namespace
{
    int s_argc = 1;
    char s_arg0[] = "tst_diagnostics";
    char* s_argv[] = {s_arg0, nullptr};

    // The server connection's types that the "Tracked Users" table follows.
    void DeclareServerTypes()
    {
        Type* lp_user = d.NewType("user", true, false, true);
        lp_user->RelateToType(d.NewType("is_online", false, true, true), Many, One, false);
        lp_user->RelateToType(d.NewType("is_tracked", false, true, true), Many, One, false);
    }
}

QF_ASSERTION_CASE(secondForm)
{
    QApplication l_app(s_argc, s_argv);
    DiagnosticsForm l_first;
    DiagnosticsForm l_second;
}

QF_ASSERTION_CASE(initBeforeServerTypes)
{
    QApplication l_app(s_argc, s_argv);
    DiagnosticsForm l_form;
    l_form.Init();
}

QF_ASSERTION_CASE(secondInit)
{
    QApplication l_app(s_argc, s_argv);
    DeclareServerTypes();
    DiagnosticsForm l_form;
    l_form.Init();
    l_form.Init();
}

class TestDiagnostics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void formLayout();
    void linesInTabAndFile();
    void markupStaysText();
    void missingFolderGivesTabOnly();
    void tabsInOrderOfFirstLine();
    void tabKeepsItsLatestLines();
    void tabKeepsItsLatestCharacters();
    void burstIsOneEdit();
    void trackedUsers();
    void programmingErrorsStop_data();
    void programmingErrorsStop();

private:
    QTabWidget* Tabs() const { return mp_form->findChild<QTabWidget*>("logTabWidget"); }
    QTreeWidget* Tree() const { return mp_form->findChild<QTreeWidget*>("trackedUsersTree"); }
    QTextBrowser* Browser(const QString& i_area) const;
    QStringList TabTitles() const;
    QStringList Rows() const;
    void Track(const char* ip_user);
    void Untrack(const char* ip_user);
    void SetOnline(const char* ip_user, bool i_online);

    QTemporaryDir m_dir;
    DiagnosticsForm* mp_form = nullptr;
};

void TestDiagnostics::initTestCase()
{
    QVERIFY(m_dir.isValid());
    SetLogFolder(m_dir.path());
    DeclareServerTypes();
    mp_form = new DiagnosticsForm;
    mp_form->Init();
    QCOMPARE(diagnosticsForm, mp_form);
}

void TestDiagnostics::cleanupTestCase()
{
    delete mp_form;
    QVERIFY(diagnosticsForm == nullptr);
    QVERIFY(GetLogSink() == nullptr);
    // With the form gone, lines only reach the files.
    Log("server", 1, "after the form");
    QStringList l_file = ReadLogFile(m_dir.path() + "/server.log");
    QVERIFY(l_file.size() >= 2);
    QVERIFY2(l_file[l_file.size() - 2].endsWith("] after the form"), qPrintable(l_file.join('\n')));
}

// The area's browser with every line logged so far in it: lines reach a tab at the
// next turn of the event loop, or at a flush.
QTextBrowser* TestDiagnostics::Browser(const QString& i_area) const
{
    mp_form->FlushLogLines();
    for (int l_i = 0; l_i < Tabs()->count(); ++l_i)
        if (Tabs()->tabText(l_i) == i_area)
            return qobject_cast<QTextBrowser*>(Tabs()->widget(l_i));
    return nullptr;
}

QStringList TestDiagnostics::TabTitles() const
{
    QStringList l_titles;
    for (int l_i = 0; l_i < Tabs()->count(); ++l_i)
        l_titles << Tabs()->tabText(l_i);
    return l_titles;
}

QStringList TestDiagnostics::Rows() const
{
    QStringList l_rows;
    QTreeWidget* lp_tree = Tree();
    for (int l_i = 0; l_i < lp_tree->topLevelItemCount(); ++l_i)
        l_rows << lp_tree->topLevelItem(l_i)->text(0) + "|" + lp_tree->topLevelItem(l_i)->text(1);
    return l_rows;
}

// Flag changes as the server connection makes them; the table learns of them
// through its path handlers.
void TestDiagnostics::Track(const char* ip_user)
{
    ItemPtr(d.GetType("user")->GetItem(ip_user)).NewItem("is_tracked");
}

void TestDiagnostics::Untrack(const char* ip_user)
{
    ItemPtr(d.GetType("user")->GetItem(ip_user)).Disconnect("is_tracked");
}

void TestDiagnostics::SetOnline(const char* ip_user, bool i_online)
{
    ItemPtr l_user = d.GetType("user")->GetItem(ip_user);
    if (i_online)
        l_user.NewItem("is_online");
    else
        l_user.Disconnect("is_online");
}

void TestDiagnostics::formLayout()
{
    QCOMPARE(mp_form->objectName(), QString("DiagnosticsForm"));
    QCOMPARE(mp_form->windowTitle(), QString("Form"));
    QCOMPARE(mp_form->size(), QSize(437, 331));
    QTabWidget* lp_tabs = mp_form->findChild<QTabWidget*>("tabWidget");
    QVERIFY(lp_tabs);
    QVERIFY(qobject_cast<QHBoxLayout*>(mp_form->layout()));
    QCOMPARE(mp_form->layout()->objectName(), QString("horizontalLayout"));
    QCOMPARE(lp_tabs->count(), 2);
    QCOMPARE(lp_tabs->widget(0)->objectName(), QString("tab_2"));
    QCOMPARE(lp_tabs->tabText(0), QString("Tracked Users"));
    QCOMPARE(lp_tabs->widget(1)->objectName(), QString("tab"));
    QCOMPARE(lp_tabs->tabText(1), QString("Logs"));
    QCOMPARE(lp_tabs->currentIndex(), 1);
    QCOMPARE(lp_tabs->widget(0)->layout()->objectName(), QString("horizontalLayout_8"));
    QCOMPARE(lp_tabs->widget(1)->layout()->objectName(), QString("horizontalLayout_2"));
    QCOMPARE(Tree()->parentWidget(), lp_tabs->widget(0));
    QCOMPARE(Tabs()->parentWidget(), lp_tabs->widget(1));

    QTreeWidget* lp_tree = Tree();
    QCOMPARE(lp_tree->objectName(), QString("trackedUsersTree"));
    QCOMPARE(lp_tree->columnCount(), 2);
    QCOMPARE(lp_tree->headerItem()->text(0), QString("User"));
    QCOMPARE(lp_tree->headerItem()->text(1), QString());
    QCOMPARE(lp_tree->columnWidth(0), 300);
    QCOMPARE(lp_tree->columnWidth(1), 100);
}

// Runs first among the logging tests: "server" has not logged in this run yet.
void TestDiagnostics::linesInTabAndFile()
{
    QVERIFY(!Browser("server"));
    QDateTime l_before = QDateTime::currentDateTime();
    l_before = l_before.addMSecs(-l_before.time().msec());
    Log("server", 1, "first");
    QVERIFY(Browser("server"));
    Log("server", 2, "second");
    Log("server", 3, "x");
    Log("server", 0, "zero");
    QDateTime l_after = QDateTime::currentDateTime();

    QStringList l_file = ReadLogFile(m_dir.path() + "/server.log");
    QCOMPARE(l_file.size(), 6); // header, four lines, the empty text after the last LF
    QCOMPARE(l_file.last(), QString());
    QVERIFY2(l_file[0].startsWith("* Logging started at "), qPrintable(l_file[0]));
    QDateTime l_headerStamp = QDateTime::fromString(l_file[0].mid(21), Qt::TextDate);
    QCOMPARE(l_headerStamp, StampOfLogLine(l_file[1]));
    QStringList l_texts;
    for (int l_i = 1; l_i <= 4; ++l_i)
    {
        QDateTime l_stamp = StampOfLogLine(l_file[l_i]);
        QVERIFY2(l_stamp.isValid() && l_stamp >= l_before && l_stamp <= l_after, qPrintable(l_file[l_i]));
        l_texts << TextOfLogLine(l_file[l_i]);
    }
    QCOMPARE(l_texts, QStringList() << " first" << "    second" << "       x" << " zero");

    // The tab shows exactly the lines of the file, one paragraph each.
    QTextBrowser* lp_browser = Browser("server");
    QCOMPARE(lp_browser->toPlainText().split('\n'), l_file.mid(1, 4));
    QCOMPARE(lp_browser->parentWidget()->parentWidget(), Tabs());

    // The graph ties the area to its browser.
    ItemPtr l_log = d.GetType("log")->HasItem("server");
    QVERIFY(!l_log.IsNull());
    QCOMPARE(l_log.HasItem("log_widget").AsPointer<QTextBrowser>(), lp_browser);
}

// Lines carry names and texts from the network: markup in them is shown as written,
// indentation and all, and never fetched.
void TestDiagnostics::markupStaysText()
{
    QString l_text = "user <b>bob</b> sent <img src=\"" + m_dir.path() + "/server.log\"> &amp;";
    Log("Peer Messenger", 1, l_text);
    Log("Peer Messenger", 2, "<p>nested</p>");
    QStringList l_shown = Browser("Peer Messenger")->toPlainText().split('\n');
    QCOMPARE(l_shown.size(), 2);
    QCOMPARE(TextOfLogLine(l_shown[0]), " " + l_text);
    QCOMPARE(TextOfLogLine(l_shown[1]), QString("    <p>nested</p>"));
}

void TestDiagnostics::missingFolderGivesTabOnly()
{
    QString l_missing = m_dir.path() + "/no-such-folder";
    SetLogFolder(l_missing);
    Log("Port Forwarding", 1, "mapping");
    Log("Port Forwarding", 2, "detail");
    SetLogFolder(m_dir.path());

    QVERIFY(!QFileInfo::exists(l_missing));
    QVERIFY(!QFileInfo::exists(m_dir.path() + "/Port Forwarding.log"));
    QStringList l_shown = Browser("Port Forwarding")->toPlainText().split('\n');
    QCOMPARE(l_shown.size(), 2);
    QCOMPARE(TextOfLogLine(l_shown[0]), QString(" mapping"));
    QCOMPARE(TextOfLogLine(l_shown[1]), QString("    detail"));
}

void TestDiagnostics::tabKeepsItsLatestLines()
{
    SetLogFolder(m_dir.path() + "/no-such-folder");
    const int l_cap = DiagnosticsForm::MAXIMUM_LINES_PER_TAB;
    for (int l_i = 1; l_i <= l_cap + 5; ++l_i)
        Log("Distributed Network", 1, QString::number(l_i));
    SetLogFolder(m_dir.path());

    // The newest lines stay, in order and without a gap; the oldest went.
    QStringList l_shown = Browser("Distributed Network")->toPlainText().split('\n');
    QVERIFY(l_shown.size() <= l_cap);
    QVERIFY(l_shown.size() >= l_cap / 2);
    const int l_first = l_cap + 5 - int(l_shown.size()) + 1;
    for (int l_i = 0; l_i < l_shown.size(); ++l_i)
        QCOMPARE(TextOfLogLine(l_shown[l_i]), " " + QString::number(l_first + l_i));
}

// Lines of any length: past the tab's bound on characters the oldest lines go,
// whichever bound on lines is left.
void TestDiagnostics::tabKeepsItsLatestCharacters()
{
    const qsizetype l_bound = 20000;
    DiagnosticsForm::s_maximumCharactersPerTab = l_bound;
    SetLogFolder(m_dir.path() + "/no-such-folder");
    const QString l_filler(200, 'x');
    // Lines that wait for the tab, and lines added to a tab that holds some.
    for (int l_i = 1; l_i <= 300; ++l_i)
        Log("Shared", 1, QString::number(l_i) + " " + l_filler);
    QCoreApplication::processEvents();
    for (int l_i = 301; l_i <= 400; ++l_i)
    {
        Log("Shared", 1, QString::number(l_i) + " " + l_filler);
        if (l_i % 10 == 0)
            QCoreApplication::processEvents();
    }
    SetLogFolder(m_dir.path());
    QTextBrowser* lp_browser = Browser("Shared");
    DiagnosticsForm::s_maximumCharactersPerTab = DiagnosticsForm::MAXIMUM_CHARACTERS_PER_TAB;

    QVERIFY2(lp_browser->document()->characterCount() <= l_bound, qPrintable(QString::number(lp_browser->document()->characterCount())));
    QStringList l_shown = lp_browser->toPlainText().split('\n');
    // About 230 characters a line: most of what the bound holds stays.
    QVERIFY2(l_shown.size() >= int(l_bound / 2 / 230), qPrintable(QString::number(l_shown.size())));
    const int l_first = 400 - int(l_shown.size()) + 1;
    for (int l_i = 0; l_i < l_shown.size(); ++l_i)
        QCOMPARE(TextOfLogLine(l_shown[l_i]), " " + QString::number(l_first + l_i) + " " + l_filler);
}

// A tab on screen takes the lines of one turn of the event loop in one edit, and
// they come in order; lines of other areas in the same turn go to their own tabs.
void TestDiagnostics::burstIsOneEdit()
{
    SetLogFolder(m_dir.path() + "/no-such-folder");
    Log("MP3 Scanning", 1, "first");
    QTextBrowser* lp_browser = Browser("MP3 Scanning");
    mp_form->show();
    Tabs()->setCurrentWidget(lp_browser);
    QVERIFY(QTest::qWaitForWindowExposed(mp_form));
    QTRY_VERIFY(lp_browser->isVisible());
    int l_edits = 0;
    connect(lp_browser->document(), &QTextDocument::contentsChange, this, [&] { ++l_edits; });
    for (int l_i = 1; l_i <= 500; ++l_i)
    {
        Log("MP3 Scanning", 1, "Scanned " + QString::number(l_i));
        if (l_i == 250)
            Log("Transfer Queue", 1, "between");
    }
    QCoreApplication::processEvents();
    SetLogFolder(m_dir.path());
    mp_form->hide();
    disconnect(lp_browser->document(), nullptr, this, nullptr);

    QCOMPARE(l_edits, 1);
    QStringList l_shown = lp_browser->toPlainText().split('\n');
    QCOMPARE(l_shown.size(), 501);
    for (int l_i = 1; l_i <= 500; ++l_i)
        QCOMPARE(TextOfLogLine(l_shown[l_i]), " Scanned " + QString::number(l_i));
    QCOMPARE(TextOfLogLine(Browser("Transfer Queue")->toPlainText()), QString(" between"));
}

void TestDiagnostics::tabsInOrderOfFirstLine()
{
    QStringList l_before = TabTitles();
    Log("Wish List", 1, "a");
    Log("Search", 1, "b");
    Log("search", 1, "c");
    Log("Wish List", 1, "d");
    Log("server", 1, "e");
    Log("SEARCH", 1, "f");
    QCOMPARE(TabTitles(), l_before + (QStringList() << "Wish List" << "Search" << "search" << "SEARCH"));

    QCOMPARE(Browser("Wish List")->toPlainText().split('\n').size(), 2);
    QVERIFY(Browser("Search")->toPlainText().endsWith("] b"));
    QVERIFY(Browser("search")->toPlainText().endsWith("] c"));
    QVERIFY(Browser("SEARCH")->toPlainText().endsWith("] f"));
    QVERIFY(Browser("server")->toPlainText().endsWith("] e"));

    // One file per spelling, each started with its own header.
    for (const char* lp_area : {"Search", "search", "SEARCH"})
    {
        QStringList l_file = ReadLogFile(m_dir.path() + "/" + lp_area + ".log");
        QCOMPARE(l_file.size(), 3);
        QVERIFY(l_file[0].startsWith("* Logging started at "));
    }
}

void TestDiagnostics::trackedUsers()
{
    QCOMPARE(Rows(), QStringList());

    SetOnline("alice", true);
    Track("alice");
    Track("carol");
    QCOMPARE(Rows(), QStringList() << "alice|Online" << "carol|Offline");

    SetOnline("alice", false);
    SetOnline("carol", true);
    QCOMPARE(Rows(), QStringList() << "alice|Offline" << "carol|Online");

    // Changes of a user without a row add nothing.
    SetOnline("bob", true);
    SetOnline("bob", false);
    QCOMPARE(Rows(), QStringList() << "alice|Offline" << "carol|Online");

    // Untracking takes the row away; later changes of that user find nothing.
    ItemPtr l_alice = d.GetType("user")->GetItem("alice");
    QVERIFY(!l_alice.HasItem("track_user_node").IsNull());
    Untrack("alice");
    QVERIFY(l_alice.HasItem("track_user_node").IsNull());
    // The row's item goes with the row.
    QCOMPARE(int(d.GetType("track_user_node")->GetItemCount()), 1);
    QCOMPARE(Rows(), QStringList() << "carol|Online");
    SetOnline("alice", true);
    SetOnline("alice", false);
    Untrack("alice");
    QCOMPARE(Rows(), QStringList() << "carol|Online");

    // Tracked again: a new row at the end; a repeated call keeps the one row.
    SetOnline("alice", true);
    Track("alice");
    mp_form->OnUserTracked(l_alice);
    QCOMPARE(Rows(), QStringList() << "carol|Online" << "alice|Online");

    // Names are 8-bit text.
    Track("caf\xe9");
    QCOMPARE(Rows().last(), QString::fromLatin1("caf\xe9|Offline"));
}

void TestDiagnostics::programmingErrorsStop_data()
{
    QTest::addColumn<QString>("assertionCase");
    QTest::addColumn<QString>("file");
    QTest::newRow("a second form declares its types again") << "secondForm" << "file Data,";
    QTest::newRow("Init before the server types exist") << "initBeforeServerTypes" << "file Data,";
    QTest::newRow("a second Init") << "secondInit" << "file Data,";
}

void TestDiagnostics::programmingErrorsStop()
{
    QFETCH(QString, assertionCase);
    QFETCH(QString, file);
    AssertionResult l_result = RunAssertionCaseInChild(assertionCase);
    QVERIFY(l_result.crashed);
    QVERIFY2(l_result.standardError.contains(file.toLatin1()), l_result.standardError);
    QVERIFY(!l_result.standardError.contains("assertion case returned"));
}

int main(int argc, char* argv[])
{
    RunAssertionCaseIfChild();
    QApplication l_app(argc, argv);
    TestDiagnostics l_test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&l_test, argc, argv);
}

#include "tst_diagnostics.moc"
