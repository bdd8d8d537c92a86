// Two whole clients in their own processes, each with its own profile and shared
// folder, meeting through the server double: logging in, a room, a private chat,
// a search and the download it leads to. Each step builds on the one before, so
// the steps are one test function that keeps both clients running.

#include "support/ClientNode.h"
#include "support/ServerDouble.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace
{
    // Generous, because both clients run under the sanitizers on a loaded machine.
    constexpr int LoginWaitMs = 60000;
    constexpr int RelayWaitMs = 30000;
    constexpr int DownloadWaitMs = 120000;

    bool WriteFile(const QString& i_path, qint64 i_size, quint32 i_seed)
    {
        QFile l_file(i_path);
        if (!l_file.open(QIODevice::WriteOnly))
            return false;
        QRandomGenerator l_random(i_seed);
        QByteArray l_block(64 * 1024, Qt::Uninitialized);
        for (qint64 l_left = i_size; l_left > 0; l_left -= l_block.size())
        {
            for (char& l_byte : l_block)
                l_byte = char(l_random.generate());
            if (l_file.write(l_block.constData(), qMin<qint64>(l_left, l_block.size())) < 0)
                return false;
        }
        return true;
    }

    // Waits until the line-wise answer to i_ask (rows or text of i_name) holds i_part.
    bool WaitForText(ClientNode& io_client, const QString& i_name, const QString& i_part, int i_timeoutMs)
    {
        return QTest::qWaitFor([&] { return io_client.Text(i_name).contains(i_part); }, i_timeoutMs);
    }

    QByteArray FileMd5(const QString& i_path)
    {
        QFile l_file(i_path);
        QCryptographicHash l_hash(QCryptographicHash::Md5);
        if (!l_file.open(QIODevice::ReadOnly) || !l_hash.addData(&l_file))
            return {};
        return l_hash.result().toHex();
    }

    // The completed download of that name anywhere under i_folder, or "".
    QString FindFile(const QString& i_folder, const QString& i_name)
    {
        QDirIterator l_it(i_folder, {i_name}, QDir::Files, QDirIterator::Subdirectories);
        return l_it.hasNext() ? l_it.next() : QString();
    }

    // Waits for a file of that name under i_folder that holds more than i_minimum
    // bytes; its path, or "" on timeout.
    QString WaitForFile(const QString& i_folder, const QString& i_name, int i_timeoutMs, qint64 i_minimum = -1)
    {
        QString l_path;
        (void)QTest::qWaitFor(
            [&] {
                l_path = FindFile(i_folder, i_name);
                return !l_path.isEmpty() && QFileInfo(l_path).size() > i_minimum;
            },
            i_timeoutMs);
        return QFileInfo(l_path).size() > i_minimum ? l_path : QString();
    }

    // Types the line into the edit and presses Enter, as a user sends a chat line
    // or starts a search.
    bool Say(ClientNode& io_client, const QString& i_edit, const QString& i_text)
    {
        return io_client.Ask("type " + i_edit + " " + i_text, "typed") == "" && io_client.Ask("enter " + i_edit, "entered") == "";
    }

    bool WaitForRow(ClientNode& io_client, const QString& i_name, const QString& i_part, int i_timeoutMs)
    {
        return QTest::qWaitFor(
            [&] {
                for (const QString& l_row : io_client.Rows(i_name))
                    if (l_row.contains(i_part))
                        return true;
                return false;
            },
            i_timeoutMs);
    }
}

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void twoClients()
    {
        QTemporaryDir l_profileA;
        QTemporaryDir l_profileB;
        QTemporaryDir l_files;
        QVERIFY(l_profileA.isValid() && l_profileB.isValid() && l_files.isValid());
        const QString l_shareA = l_files.filePath("alice-share");
        const QString l_shareB = l_files.filePath("bob-share");
        QVERIFY(QDir().mkpath(l_shareA) && QDir().mkpath(l_shareB + "/Tunes/Live"));
        QVERIFY(WriteFile(l_shareA + "/alice-notes.txt", 3000, 1));
        QVERIFY(WriteFile(l_shareB + "/Tunes/bobtune-one.mp3", 700 * 1024, 2));
        QVERIFY(WriteFile(l_shareB + "/Tunes/Live/bobtune-live.mp3", 1500 * 1024, 3));
        QVERIFY(WriteFile(l_shareB + "/Tunes/Live/bobsmalltune.mp3", 4096, 4));
        QVERIFY(WriteFile(l_shareB + "/Tunes/bobslowtune.mp3", 3000 * 1024, 5));

        const QString l_downloadsA = l_files.filePath("alice-downloads");

        ServerDouble l_server;
        l_server.SetBehaviours(ServerDouble::AllBehaviours);
        l_server.AddListedRoom("lobby");

        // --- Log in --------------------------------------------------------------
        ClientNode l_a(l_profileA.path());
        ClientNode l_b(l_profileB.path());
        QVERIFY(l_a.Start(l_server.Address(),
                          ClientNode::Seed({"username=alice", "password=secret-a", "download_folder=" + l_downloadsA})
                              + QStringList{"--seed-share", l_shareA},
                          true, LoginWaitMs));
        // A finds the room in the room list and enters it with a double-click, before
        // B comes, so that B's arrival is news to A.
        QTRY_COMPARE_WITH_TIMEOUT(l_a.Connection(), 2, LoginWaitMs);
        QCOMPARE(l_a.Ask("trigger refresh_room_list roomList", "triggered"), QString(""));
        QVERIFY(WaitForRow(l_a, "roomList", "lobby", RelayWaitMs));
        QCOMPARE(l_a.Ask("activate roomList lobby", "activated"), QString(""));
        QVERIFY(WaitForRow(l_a, "roomsTabControl", "lobby", RelayWaitMs));
        QVERIFY(l_b.Start(l_server.Address(),
                          ClientNode::Seed({"username=bob", "password=secret-b"})
                              + QStringList{"--seed-share", l_shareB, "--seed-autojoin", "lobby"},
                          true, LoginWaitMs));
        QVERIFY(l_server.WaitForLogin(2, LoginWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(l_a.Connection(), 2, LoginWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(l_b.Connection(), 2, LoginWaitMs);
        QVERIFY(l_a.Icon().startsWith("window=online application=online"));
        QVERIFY(l_b.Icon().startsWith("window=online application=online"));
        QSet<QByteArray> l_users;
        for (const LoginRecord& l_login : l_server.Logins())
        {
            QVERIFY(l_login.valid);
            l_users << l_login.user;
        }
        QCOMPARE(l_users, (QSet<QByteArray>{"alice", "bob"}));

        // --- Room ----------------------------------------------------------------
        QVERIFY(WaitForRow(l_b, "roomsTabControl", "lobby", RelayWaitMs));
        QVERIFY(WaitForRow(l_a, "roomsTabControl/userList", "bob", RelayWaitMs));
        QVERIFY(WaitForRow(l_b, "roomsTabControl/userList", "alice", RelayWaitMs));
        QVERIFY(Say(l_a, "roomsTabControl/chatEdit", "hello from alice"));
        QVERIFY(WaitForText(l_b, "roomsTabControl/chatView", "hello from alice", RelayWaitMs));
        QVERIFY(WaitForText(l_a, "roomsTabControl/chatView", "hello from alice", RelayWaitMs));
        QVERIFY(Say(l_b, "roomsTabControl/chatEdit", "and hello from bob"));
        QVERIFY(WaitForText(l_a, "roomsTabControl/chatView", "and hello from bob", RelayWaitMs));
        QVERIFY(WaitForText(l_b, "roomsTabControl/chatView", "and hello from bob", RelayWaitMs));

        // --- Private chat ----------------------------------------------------------
        QCOMPARE(l_b.Ask("menu roomsTabControl/userList alice|Message user", "chosen"), QString(""));
        QVERIFY(WaitForRow(l_b, "chatTabControl", "alice", RelayWaitMs));
        QVERIFY(Say(l_b, "chatTabControl/chatEdit", "a word in private"));
        QVERIFY(WaitForRow(l_a, "chatTabControl", "bob", RelayWaitMs));
        QVERIFY(WaitForText(l_a, "chatTabControl/chatView", "a word in private", RelayWaitMs));
        QVERIFY(WaitForRow(l_a, "eventToolBar", "bob", RelayWaitMs));
        QVERIFY(Say(l_a, "chatTabControl/chatEdit", "private answer"));
        QVERIFY(WaitForText(l_b, "chatTabControl/chatView", "private answer", RelayWaitMs));

        // --- Search and download -------------------------------------------------
        QVERIFY(Say(l_a, "searchEdit", "bobsmalltune"));
        QVERIFY(WaitForRow(l_a, "searchResultsTreeWidget", "bob|", RelayWaitMs));
        QCOMPARE(l_a.Ask("activate searchResultsTreeWidget bobsmalltune.mp3", "activated"), QString(""));
        QVERIFY(WaitForRow(l_a, "downloadsList", "bob", RelayWaitMs));
        const QString l_original = l_shareB + "/Tunes/Live/bobsmalltune.mp3";
        const QString l_copy = WaitForFile(l_downloadsA + "/complete", "bobsmalltune.mp3", DownloadWaitMs);
        QVERIFY(!l_copy.isEmpty());
        QCOMPARE(FileMd5(l_copy), FileMd5(l_original));
        // Both sides show the transfer as done.
        QTRY_VERIFY_WITH_TIMEOUT(l_a.Ask("cells downloadsList bobsmalltune.mp3", "cells ").contains("|complete|"), RelayWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(l_b.Ask("cells uploadsList bobsmalltune.mp3", "cells ").contains("|complete|"), RelayWaitMs);

        // --- Browse and folder download -------------------------------------------
        QCOMPARE(l_a.Ask("menu roomsTabControl/userList bob|Browse user's files", "chosen"), QString(""));
        QVERIFY(WaitForRow(l_a, "sharesForm/tabControl", "bob", RelayWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(l_a.Ask("pick sharesForm/folderTree Live", "picked"), QString(""), RelayWaitMs);
        // The browse page is where a user would be when choosing its action.
        const QStringList l_pages = l_a.Rows("MainWindow/tabControl");
        qsizetype l_sharesPage = -1;
        for (qsizetype l_page = 0; l_page < l_pages.size(); ++l_page)
            if (l_pages[l_page].startsWith("Shares"))
                l_sharesPage = l_page;
        QVERIFY2(l_sharesPage >= 0, qPrintable(l_pages.join(',')));
        QCOMPARE(l_a.Ask(QString("select MainWindow/tabControl %1").arg(l_sharesPage), "selected"), QString(""));
        QCOMPARE(l_a.Ask("pick sharesForm/folderTree Live", "picked"), QString(""));
        QCOMPARE(l_a.Ask("trigger download_share_folder sharesForm/folderTree", "triggered"), QString(""));
        const QString l_liveCopy = WaitForFile(l_downloadsA + "/complete", "bobtune-live.mp3", DownloadWaitMs);
        QVERIFY(!l_liveCopy.isEmpty());
        // The folder's shape is kept: the file lies in a folder named like the sharer's.
        QCOMPARE(QFileInfo(l_liveCopy).dir().dirName(), QString("Live"));
        QCOMPARE(FileMd5(l_liveCopy), FileMd5(l_shareB + "/Tunes/Live/bobtune-live.mp3"));
        QVERIFY(QFile::exists(QFileInfo(l_liveCopy).dir().filePath("bobsmalltune.mp3")));
        QCOMPARE(FileMd5(QFileInfo(l_liveCopy).dir().filePath("bobsmalltune.mp3")), FileMd5(l_original));

        // --- Restart -----------------------------------------------------------------
        // A closes and comes back from its saved data alone: same login, same
        // download folder, the finished downloads still listed.
        QCOMPARE(l_a.Quit(), 0);
        QVERIFY(l_a.Start(l_server.Address(), {}, true, LoginWaitMs));
        QVERIFY(l_server.WaitForLogin(3, LoginWaitMs));
        QCOMPARE(l_server.LastLogin()->user, QByteArray("alice"));
        QVERIFY(l_server.LastLogin()->valid);
        QTRY_COMPARE_WITH_TIMEOUT(l_a.Connection(), 2, LoginWaitMs);
        QCOMPARE(l_a.Setting("download_folder"), l_downloadsA);
        QCOMPARE(l_a.Setting("use_upnp"), QString("no"));
        QTRY_VERIFY_WITH_TIMEOUT(l_a.Ask("cells downloadsList bobtune-live.mp3", "cells ").contains("|complete|"), RelayWaitMs);
        QVERIFY(l_a.Ask("cells downloadsList bobsmalltune.mp3", "cells ").contains("|complete|"));

        // --- Resume ------------------------------------------------------------------
        // B sends slowly, so that killing it lands in the middle of the file.
        QCOMPARE(l_b.Ask("click uploadLimitCheckBox", "clicked"), QString(""));
        QVERIFY(Say(l_b, "uploadLimitSpinBox", "100"));
        QTRY_COMPARE_WITH_TIMEOUT(l_b.Setting("upload_speed_limit_enabled"), QString("yes"), RelayWaitMs);
        // Typed after the box's 0 or before it: either way at most a few MiB a second.
        const int l_limit = l_b.Setting("upload_speed_limit").toInt();
        QVERIFY2(l_limit > 0 && l_limit <= 1000, qPrintable(QString::number(l_limit)));
        QVERIFY(Say(l_a, "searchEdit", "bobslowtune"));
        QTRY_COMPARE_WITH_TIMEOUT(l_a.Ask("activate searchResultsTreeWidget bobslowtune.mp3", "activated"), QString(""),
                                  RelayWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(l_a.Ask("cells downloadsList bobslowtune.mp3", "cells ").contains("|downloading|"), RelayWaitMs);
        // Some of the file has come, not all of it.
        const QString l_partial = WaitForFile(l_downloadsA + "/downloading", "bobslowtune.mp3", RelayWaitMs, 0);
        QVERIFY(!l_partial.isEmpty());
        QVERIFY(::kill(pid_t(l_b.ProcessId()), SIGKILL) == 0);
        QVERIFY(l_b.WaitForExit() != 0);
        QTRY_VERIFY_WITH_TIMEOUT(l_a.Ask("cells downloadsList bobslowtune.mp3", "cells ").contains("|aborted|"), RelayWaitMs);
        QVERIFY(FindFile(l_downloadsA + "/complete", "bobslowtune.mp3").isEmpty());
        QVERIFY(l_b.Start(l_server.Address(), {}, true, LoginWaitMs));
        const QString l_slowCopy = WaitForFile(l_downloadsA + "/complete", "bobslowtune.mp3", DownloadWaitMs);
        QVERIFY(!l_slowCopy.isEmpty());
        QCOMPARE(FileMd5(l_slowCopy), FileMd5(l_shareB + "/Tunes/bobslowtune.mp3"));

        QCOMPARE(l_a.Quit(), 0);
        QCOMPARE(l_b.Quit(), 0);
    }
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
