// Share lists that other users send (code 5 from hand-written peers over real
// messaging links) as user_share trees in the graph, and the attribute text the
// views show for a received file.

#include <QtTest>
#include <QDirIterator>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <climits>

#include "support/Deflate.h"
#include "support/EngineNode.h"
#include "support/Patience.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"
#include "support/SharesScene.h"
#include "support/StreamText.h"

using namespace StreamText;

namespace
{
    typedef QList<QPair<quint32, quint32>> Pairs;

    QString TextOf(ItemPtr i_item)
    {
        return QString::fromUtf8(i_item.AsString().c_str());
    }

    // Notes, when a share is marked loaded, how many files hang from it by then.
    struct LoadedWatch : DataHandler
    {
        LoadedWatch()
        {
            d.GetType("user_share_loaded")
                ->ItemsConnectedEvent.AddHandler(AddDataHandler(new EventHandler<LoadedWatch, ConnectionInfo>(this, &LoadedWatch::OnLoaded)));
        }

        void OnLoaded(ConnectionInfo i_info)
        {
            std::size_t l_files = 0;
            for (Item* lp_folder : ItemPtr(i_info.mp_item2).GetItems("user_share_folder"))
                l_files += ItemPtr(lp_folder).GetItems("user_share_file").size();
            m_files << l_files;
        }

        QList<std::size_t> m_files;
    };
}

class TestReceivedShares : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_logDir;
    std::unique_ptr<SharesScene::Engine> mp_engine;
    quint16 m_port = 0;
    std::map<QByteArray, std::unique_ptr<RawPeer>> m_peers;

    SharedFoldersManager& M() { return *mp_engine->mp_shares; }

    // We ask i_user for its share list and it sends this one; true once the manager
    // has stored it.
    bool Send(const QByteArray& i_user, const QByteArray& i_plain)
    {
        std::unique_ptr<RawPeer>& lp_peer = m_peers[i_user];
        if (!lp_peer)
        {
            const std::size_t l_links = d.GetType("peer_socket")->GetItemCount();
            lp_peer = RawPeer::Link(m_port, i_user, [l_links] { return d.GetType("peer_socket")->GetItemCount() == l_links + 1; });
            if (!lp_peer)
                return false;
        }
        mp_engine->mp_messenger->GetUserSharedFiles(i_user.toStdString());
        int l_stored = 0;
        const QMetaObject::Connection l_connection =
            connect(mp_engine->mp_messenger.get(), &PeerMessenger::UserShare, this, [&l_stored] { ++l_stored; });
        lp_peer->Write(RawPeer::Frame(U32(5) + Deflate(i_plain)));
        const bool l_done = QTest::qWaitFor([&l_stored] { return l_stored != 0; }, kPatientWaitMs);
        disconnect(l_connection);
        return l_done;
    }

    ItemPtr Share(const char* ip_user) { return d.GetType("user")->HasItem(ip_user).HasItem("user_share"); }

    // "FOLDER <- PARENT" per folder of the user's share, sorted.
    QStringList Folders(const char* ip_user)
    {
        QStringList l_lines;
        for (Item* lp_folder : Share(ip_user).GetItems("user_share_folder"))
        {
            ItemPtr l_folder(lp_folder);
            ItemPtr l_parent = l_folder.HasItem("user_share_folder_parent").HasItem("user_share_folder_child").HasItem("user_share_folder");
            QString l_line = TextOf(l_folder.HasItem("user_share_folder_name")) + " <- "
                + (l_parent.IsNull() ? QString("-") : TextOf(l_parent.HasItem("user_share_folder_name")));
            if (!l_parent.IsNull() && !l_parent.IsConnected(Share(ip_user)))
                l_line += " (another share)";
            l_lines << l_line;
        }
        l_lines.sort();
        return l_lines;
    }

    // "NAME SIZE bitrate/mode/length [display text]" per file of the user's share.
    QStringList Files(const char* ip_user)
    {
        QStringList l_lines;
        for (Item* lp_folder : Share(ip_user).GetItems("user_share_folder"))
            for (Item* lp_file : ItemPtr(lp_folder).GetItems("user_share_file"))
            {
                ItemPtr l_file(lp_file);
                auto l_value = [&](const char* ip_type) {
                    ItemPtr l_item = l_file.HasItem(ip_type);
                    return l_item.IsNull() ? QString("-") : TextOf(l_item);
                };
                l_lines << TextOf(l_file.HasItem("user_share_file_name")) + " " + l_value("user_share_file_size") + " "
                               + l_value("bitrate") + "/" + l_value("bitrate_mode") + "/" + l_value("length_seconds") + " ["
                               + M().GetFileItemDisplayString(l_file) + "]";
            }
        l_lines.sort();
        return l_lines;
    }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_engine = std::make_unique<SharesScene::Engine>();
        m_port = mp_engine->Start("alice");
        QVERIFY(m_port != 0);
    }

    void cleanupTestCase()
    {
        m_peers.clear();
        mp_engine.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Parents are folders of the same list whose names are the parent path; a name
    // without a separator is a top folder, not its own parent.
    void folderTree()
    {
        LoadedWatch l_watch;
        QVERIFY(Send("bob", ShareList({Folder("Music", {}), Folder("a", {Record("1", 1)}), Folder("a\\b", {Record("2", 2)}),
                                       Folder("a\\b\\c", {Record("3", 3)}), Folder("x\\y", {Record("4", 4)})})));
        QCOMPARE(Folders("bob"), QStringList({"Music <- -", "a <- -", "a\\b <- a", "a\\b\\c <- a\\b", "x\\y <- -"}));
        QVERIFY(Share("bob").IsConnected("user_share_loaded"));
        // The flag comes last: every file hangs from the share by then.
        QCOMPARE(l_watch.m_files, QList<std::size_t>{4});
    }

    // Each user's folders stay in that user's share.
    void twoUsers()
    {
        QVERIFY(Send("carol", ShareList({Folder("Music", {Record("c.mp3", 1)}), Folder("Music\\Sub", {})})));
        QCOMPARE(Folders("carol"), QStringList({"Music <- -", "Music\\Sub <- Music"}));
        QCOMPARE(Folders("bob").first(), QString("Music <- -"));
        QVERIFY(Share("carol") != Share("bob"));
    }

    // A new list from the same user replaces the old one whole; an empty one too.
    void replacement()
    {
        ItemPtr l_old = Share("bob");
        QVERIFY(Send("bob", ShareList({Folder("New", {Record("n", 9)})})));
        QVERIFY(Share("bob") != l_old);
        QCOMPARE(d.GetType("user")->HasItem("bob").GetItems("user_share").size(), std::size_t(1));
        QCOMPARE(Folders("bob"), QStringList({"New <- -"}));
        d.RemoveDisconnectedItems();
        QCOMPARE(Folders("carol"), QStringList({"Music <- -", "Music\\Sub <- Music"}));

        LoadedWatch l_watch;
        QVERIFY(Send("bob", ShareList({})));
        QCOMPARE(Folders("bob"), QStringList());
        QVERIFY(Share("bob").IsConnected("user_share_loaded"));
        QCOMPARE(l_watch.m_files, QList<std::size_t>{0});
    }

    void replacedListFreed_data()
    {
        QTest::addColumn<Pairs>("pairs");

        QTest::newRow("bitrate of an own file") << Pairs{{0, 192}};
        QTest::newRow("mode of an own file") << Pairs{{2, 0}};
        QTest::newRow("length only") << Pairs{{1, 245}};
    }

    // A replaced list goes at once and whole, also when its files hold a bitrate or
    // mode item that one of our own files holds too (which keeps them from the
    // sweep); the lists of other users stay.
    void replacedListFreed()
    {
        QFETCH(Pairs, pairs);
        // One own file at 192 kbit/s CBR.
        SharesScene::OwnFile("/own", "own.mp3", 1, 192, "cbr");
        ItemPtr l_shared = d.GetType("shared_folder")->GetItem("/own");
        d.RemoveDisconnectedItems();
        const QStringList l_carol = Folders("carol");

        QList<QByteArray> l_tracks;
        for (int l_index = 0; l_index < 100; ++l_index)
            l_tracks << Record("track" + QByteArray::number(l_index) + ".mp3", l_index, "mp3", pairs);
        const QByteArray l_list = ShareList({Folder("Grace"), Folder("Grace\\Album", l_tracks)});
        // What the lists of the other users hold.
        const std::size_t l_files = d.GetType("user_share_file")->GetItemCount() - std::size_t(Files("grace").size());
        const std::size_t l_folders = d.GetType("user_share_folder")->GetItemCount() - std::size_t(Folders("grace").size());
        for (int l_browse = 0; l_browse < 3; ++l_browse)
        {
            QVERIFY(Send("grace", l_list));
            QCOMPARE(d.GetType("user_share_file")->GetItemCount(), l_files + 100);
            QCOMPARE(d.GetType("user_share_folder")->GetItemCount(), l_folders + 2);
            d.RemoveDisconnectedItems();
            QCOMPARE(d.GetType("user_share_file")->GetItemCount(), l_files + 100);
            QCOMPARE(d.GetType("user_share_folder_parent")->GetItemCount(), d.GetType("user_share_folder_child")->GetItemCount());
        }
        QCOMPARE(Folders("grace"), QStringList({"Grace <- -", "Grace\\Album <- Grace"}));
        QCOMPARE(Files("grace").size(), 100);
        QCOMPARE(Folders("carol"), l_carol);

        l_shared.Remove();
        d.RemoveDisconnectedItems();
    }

    void attributes_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("file");

        QTest::newRow("bitrate, CBR, length") << Record("a.mp3", 5, "mp3", Pairs{{0, 192}, {2, 0}, {1, 245}})
                                              << "a.mp3 5 192/cbr/245 [192 CBR, 4m5s]";
        QTest::newRow("length only") << Record("b.ogg", 5, "", Pairs{{1, 245}}) << "b.ogg 5 -/-/245 [, 4m5s]";
        QTest::newRow("none") << Record("c", 0) << "c 0 -/-/- []";
        QTest::newRow("any non-zero mode is vbr") << Record("d", 1, "", Pairs{{2, 5}}) << "d 1 -/vbr/- [ VBR]";
        QTest::newRow("unknown codes ignored") << Record("e", 1, "", Pairs{{7, 1}, {3, 2}}) << "e 1 -/-/- []";
        QTest::newRow("a later pair replaces an earlier") << Record("f", 1, "", Pairs{{0, 128}, {0, 160}, {2, 1}, {2, 0}})
                                                          << "f 1 160/cbr/- [160 CBR]";
        // Values are signed 32-bit numbers.
        QTest::newRow("bitrate 0xFFFFFFFF") << Record("g", 1, "", Pairs{{0, 0xFFFFFFFFu}, {1, 0x80000000u}})
                                            << "g 1 -1/-/-2147483648 [-1, " + QString::fromStdString(FormatSeconds(INT_MIN)) + "]";
        QTest::newRow("a size over 4 GiB") << Record("h", 0x123456789LL) << "h 4886718345 -/-/- []";
    }

    void attributes()
    {
        QFETCH(QByteArray, record);
        QVERIFY(Send("dave", ShareList({Folder("F", {record})})));
        QFETCH(QString, file);
        QCOMPARE(Files("dave"), QStringList{file});
    }

    // Whatever a value item holds, the text comes out.
    void displayOfOddValues()
    {
        ItemPtr l_file = ItemPtr(d.GetType("user_share_folder")->NewItem()).NewItem("user_share_file");
        l_file.Connect(d.GetType("bitrate")->GetItem("fast"));
        l_file.Connect(d.GetType("bitrate_mode")->GetItem("other"));
        l_file.Connect(d.GetType("length_seconds")->GetItem("99999999999999999999"));
        QCOMPARE(M().GetFileItemDisplayString(l_file), QString());
        l_file.Connect(d.GetType("bitrate")->GetItem(""));
        l_file.Connect(d.GetType("length_seconds")->GetItem("-5"));
        QCOMPARE(M().GetFileItemDisplayString(l_file), ", " + QString::fromStdString(FormatSeconds(-5)));
        QCOMPARE(M().GetFileItemDisplayString(ItemPtr()), QString());
    }

    // A folder of the most entries a list may hold.
    void largeFolder()
    {
        QByteArray l_folder = Str("Big") + U32(131072);
        for (int l_index = 0; l_index < 131072; ++l_index)
            l_folder += Record(QByteArray::number(l_index), l_index);
        QVERIFY(Send("erin", ShareList({l_folder})));
        ItemPtr l_big = ItemSet(Share("erin").GetItems("user_share_folder"));
        QCOMPARE(l_big.GetItems("user_share_file").size(), std::size_t(131072));
    }

    // Alice browses a second real client (frank) that shares a folder on disk: the tree she
    // keeps is that folder, folder for folder and file for file.
    void fromAnotherClient()
    {
        QTemporaryDir l_dir;
        const QString l_root = QFileInfo(l_dir.path()).canonicalFilePath() + "/share";
        QVERIFY(SharesScene::WriteFile(l_root + "/Music/Blue/01.mp3", QByteArray(1000, '\x11')));
        QVERIFY(SharesScene::WriteFile(l_root + "/Music/Blue/cover.jpg", "jpeg"));
        QVERIFY(SharesScene::WriteFile(l_root + QString::fromUtf8("/Music/Caf\xc3\xa9/07.flac"), "flac!"));
        QVERIFY(SharesScene::WriteFile(l_root + "/top.txt", "t"));
        QVERIFY(QDir().mkpath(l_root + "/Empty"));

        ServerDouble l_server;
        EngineNode l_frank("frank");
        QVERIFY(l_frank.Start(l_server.Address()));
        l_frank.Command("share-folder " + l_root.toUtf8());
        QVERIFY(l_frank.WaitForLine("shared 4"));
        PeerScene::SetAddress("frank", l_frank.Port());
        mp_engine->mp_messenger->GetUserSharedFiles("frank");
        QTRY_VERIFY_WITH_TIMEOUT(!Share("frank").IsNull() && Share("frank").IsConnected("user_share_loaded") && Folders("frank").size() == 5, kPatientWaitMs);

        // The same, read from the disk.
        auto l_peer = [](QString i_path) { return i_path.replace('/', '\\'); };
        QStringList l_folders{l_peer(l_root) + " <- -"};
        QStringList l_files;
        QDirIterator l_walk(l_root, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (l_walk.hasNext())
        {
            const QFileInfo l_entry(l_walk.next());
            if (l_entry.isDir())
                l_folders << l_peer(l_entry.filePath()) + " <- " + l_peer(l_entry.path());
            else
            {
                l_files << l_entry.fileName() + " " + QString::number(l_entry.size()) + " -/-/- []";
            }
        }
        l_folders.sort();
        l_files.sort();
        QCOMPARE(Folders("frank"), l_folders);
        QCOMPARE(Files("frank"), l_files);
        QCOMPARE(l_frank.Quit(), 0);
    }
};

QTEST_GUILESS_MAIN(TestReceivedShares)
#include "tst_receivedshares.moc"
