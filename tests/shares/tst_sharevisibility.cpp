// Who may see which shared folder: the access of each folder against users who are
// unknown, on the user list (in a group or not) or hidden, through both questions
// the manager answers (the folders of a user, and one file for a user).

#include <QtTest>
#include <QTemporaryDir>

#include "support/SharesScene.h"

using namespace SharesScene;

class TestShareVisibility : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_logDir;
    QTemporaryDir m_dir;
    QString m_root;
    std::unique_ptr<Engine> mp_engine;

    SharedFoldersManager& M() { return *mp_engine->mp_shares; }

    // The shared folders a user sees, by their last path component, sorted.
    QStringList Seen(const std::string& i_user)
    {
        QStringList l_names;
        for (Item* lp_folder : M().GetUserSharedFolders(i_user))
            l_names << QFileInfo(FromUtf8(lp_folder->GetValue())).fileName();
        l_names.sort();
        return l_names;
    }

    // The files a user may have, by name, sorted.
    QStringList Files(const std::string& i_user)
    {
        QStringList l_names;
        for (Item* lp_file : d.GetType("shared_file")->GetItems())
            if (M().IsFileSharedWithUser(lp_file, i_user))
                l_names << FromUtf8(ItemPtr(lp_file).HasItem("shared_file_name").AsString());
        l_names.sort();
        return l_names;
    }

    void List(const std::string& i_user, std::initializer_list<const char*> i_groups)
    {
        ItemPtr l_listed = ItemPtr(d.GetType("user")->GetItem(i_user)).NewItem("in_user_list");
        for (const char* lp_group : i_groups)
            l_listed.Connect(d.GetType("user_list_group")->GetItem(lp_group));
    }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_engine = std::make_unique<Engine>();
        m_root = QFileInfo(m_dir.path()).canonicalFilePath();
        for (const char* lp_name : {"public", "userlist", "rock", "jazz", "none"})
            QVERIFY(WriteFile(m_root + "/" + lp_name + "/" + lp_name + ".txt"));
        // Inside the group folder, shared again for everyone.
        QVERIFY(WriteFile(m_root + "/rock/open/open.txt"));
        ShareFolder(m_root + "/public");
        ShareFolder(m_root + "/userlist", "userlist");
        ShareFolder(m_root + "/rock", "rock");
        ShareFolder(m_root + "/jazz", "jazz");
        ShareFolder(m_root + "/none", "");
        ShareFolder(m_root + "/rock/open");
        M().RescanShares();

        List("rocker", {"rock"});
        List("listed", {});
        List("both", {"rock", "jazz"});
        List("hiddenfriend", {"rock"});
        ItemPtr(d.GetType("user")->GetItem("hiddenfriend")).NewItem("unshared");
        ItemPtr(d.GetType("user")->GetItem("hidden")).NewItem("unshared");
        ItemPtr(d.GetType("user")->GetItem("stranger"));
    }

    void cleanupTestCase() { mp_engine.reset(); }

    void users_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("files");

        QTest::newRow("no user item") << QByteArray("nobody") << QStringList{"open", "public"}
                                      << QStringList{"open.txt", "public.txt"};
        QTest::newRow("known, not listed") << QByteArray("stranger") << QStringList{"open", "public"}
                                           << QStringList{"open.txt", "public.txt"};
        QTest::newRow("listed, no group") << QByteArray("listed") << QStringList{"open", "public", "userlist"}
                                          << QStringList{"open.txt", "public.txt", "userlist.txt"};
        // The folder inside the group folder belongs to both shares.
        QTest::newRow("in a group") << QByteArray("rocker") << QStringList{"open", "public", "rock", "userlist"}
                                    << QStringList{"open.txt", "public.txt", "rock.txt", "userlist.txt"};
        QTest::newRow("in two groups") << QByteArray("both") << QStringList{"jazz", "open", "public", "rock", "userlist"}
                                       << QStringList{"jazz.txt", "open.txt", "public.txt", "rock.txt", "userlist.txt"};
        QTest::newRow("hidden") << QByteArray("hidden") << QStringList{} << QStringList{};
        QTest::newRow("hidden, though listed") << QByteArray("hiddenfriend") << QStringList{} << QStringList{};
    }

    void users()
    {
        QFETCH(QByteArray, user);
        const std::size_t l_users = d.GetType("user")->GetItemCount();
        QTEST(Seen(user.toStdString()), "folders");
        // Asking for the folders never makes a user item.
        QCOMPARE(d.GetType("user")->GetItemCount(), l_users);
        QTEST(Files(user.toStdString()), "files");
    }

    // Leaving the list takes the list's and the groups' folders at once; the file
    // question makes the user item it asks about.
    void leavingTheList()
    {
        ItemPtr l_rocker = d.GetType("user")->HasItem("rocker");
        l_rocker.HasItem("in_user_list").Remove();
        QCOMPARE(Seen("rocker"), QStringList({"open", "public"}));
        QCOMPARE(Files("rocker"), QStringList({"open.txt", "public.txt"}));

        QVERIFY(d.GetType("user")->HasItem("newcomer").IsNull());
        Files("newcomer");
        QVERIFY(!d.GetType("user")->HasItem("newcomer").IsNull());
    }
};

QTEST_GUILESS_MAIN(TestShareVisibility)
#include "tst_sharevisibility.moc"
