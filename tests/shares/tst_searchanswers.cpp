// Search answers while the shares change under them: files come, go and are
// renamed between rescans, folders are shared and unshared, and who may see what
// changes. Every answer is compared with what the rules give when worked out file
// by file from the graph (tokens, name, visibility), once along the narrow way and
// once with every word taken as broad, before and after each change, so that
// whatever search answering keeps beside the graph can never answer from an old
// state.

#include <QtTest>
#include <QTemporaryDir>

#include "support/Deflate.h"
#include "support/SharesScene.h"
#include "support/Wire.h"

#include "shares/SearchFileTable.h"
#include "shares/SearchParser.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

// Each data row builds the same shared tree on disk and applies one change. For every query, the
// manager's search reply must equal ByTheRules both before and after that change.
class TestSearchAnswers : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SharesScene::Engine> mp_engine;
    QTemporaryDir m_logDir;
    // Holds the raw bytes of every reply the manager sends through the reply sender set in
    // initTestCase; Answer clears it before each search.
    QList<QByteArray> m_replies;

    // The queries hit names created in answersFollowTheShares and differ in letter case, as in
    // "leeds -live" against "leeds -Live", so any change in case handling shows up.
    static const QList<QByteArray>& Queries()
    {
        static const QList<QByteArray> s_queries = {
            "help", "song", "song -Live", "leeds -live", "leeds -Live", "music -mp3", "music *Song", "mp3 -a", "mp3 -t",
            "bulk", "bulk -ogg", "bulk *0007", "bulk t0007", "t0007", "secret", "best song", "new", "tomorrow", "yesterday",
            "moved", "extra", "beatles help", "music -Song -Help -Yesterday -Leeds"};
        return s_queries;
    }

    SharedFoldersManager& Shares() { return *mp_engine->mp_shares; }

    // The paths that answer i_text for i_user by the rules, one file at a time; empty
    // when the answer is silence.
    static QList<QByteArray> ByTheRules(const std::string& i_user, const QByteArray& i_text)
    {
        SearchParser l_parser;
        // A query the parser rejects, or one that leaves no included token, gets no reply at all.
        if (!l_parser.SetSearchText(i_text.toStdString()) || l_parser.GetIncludedTokenSet().empty())
            return {};
        QList<QByteArray> l_paths;
        for (Item* lp_file : d.GetType("shared_file")->GetItems())
        {
            ItemPtr l_file(lp_file);
            bool l_hit = true;
            // Every included token must exist as a search_token item connected to the file; one
            // unknown word makes the whole query miss.
            for (const std::string& l_token : l_parser.GetIncludedTokenSet())
            {
                ItemPtr l_item = d.GetType("search_token")->HasItem(l_token);
                l_hit = l_hit && !l_item.IsNull() && l_file.IsConnected(l_item);
            }
            ItemPtr l_name = l_file.HasItem("shared_file_name");
            ItemPtr l_folder = l_file.HasItem("shared_file_folder");
            // Files lacking a name or folder item can never answer.
            if (!l_hit || l_name.IsNull() || l_folder.IsNull())
                continue;
            const std::string& l_fileName = l_name->GetValue();
            // Exclusions and parts are matched with a case-sensitive substring search on the file
            // name alone, not on the folder.
            for (const std::string& l_token : l_parser.GetExcludedTokenSet())
                l_hit = l_hit && l_fileName.find(l_token) == std::string::npos;
            for (const std::string& l_token : l_parser.GetIncludedPartTokenSet())
                l_hit = l_hit && l_fileName.find(l_token) != std::string::npos;
            // Visibility uses the global manager's own rule for this user, so sharing changes show
            // up here without any copy.
            if (!l_hit || !sharedFoldersManager->IsFileSharedWithUser(l_file, i_user))
                continue;
            // The folder value is the full path. For example, folder "/r/Music/Beatles" and name
            // "Help.MP3" give "\r\Music\Beatles\Help.MP3".
            QByteArray l_path = QByteArray::fromStdString(l_folder->GetValue() + "/" + l_fileName);
            l_paths << l_path.replace('/', '\\');
        }
        // The lists are sorted and deduplicated because QList equality compares element by
        // element, so the reply must list its paths in this same order.
        std::sort(l_paths.begin(), l_paths.end());
        l_paths.erase(std::unique(l_paths.begin(), l_paths.end()), l_paths.end());
        // Too many hits mean silence, not a shortened list.
        if (l_paths.size() > int(SharedFoldersManager::MAXIMUM_SEARCH_RESULTS))
            return {};
        return l_paths;
    }

    // The paths of the reply the manager sends, in their order; empty without one.
    QList<QByteArray> Answer(const std::string& i_user, const QByteArray& i_text)
    {
        // Exactly one reply is expected per search; none or several read as an empty answer.
        m_replies.clear();
        Shares().ProcessSearch(i_user, 1, i_text.toStdString());
        if (m_replies.size() != 1)
            return {};
        bool l_ok = false;
        // The first four bytes precede the zlib payload, and inflating is capped at 1 MiB.
        WireReader l_reader(Uncompress(m_replies[0].mid(4), l_ok, 1 << 20));
        // This sentinel path matches no rule result, so a bad payload fails the comparison instead
        // of passing as silence.
        if (!l_ok)
            return {QByteArray("(no zlib)")};
        // Two header fields before the record count are read and dropped.
        l_reader.String();
        l_reader.UInt32();
        const quint32 l_count = l_reader.UInt32();
        QList<QByteArray> l_paths;
        // The loop stops at the count or at the first read past the end. Each record's path is its
        // second field; the other fields are read only to reach the next record.
        for (quint32 l_record = 0; l_record < l_count && l_reader.Ok(); ++l_record)
        {
            l_reader.UInt8();
            l_paths << l_reader.String();
            l_reader.Int64();
            l_reader.String();
            const quint32 l_pairs = l_reader.UInt32();
            for (quint32 l_pair = 0; l_pair < l_pairs; ++l_pair)
            {
                l_reader.UInt32();
                l_reader.UInt32();
            }
        }
        return l_paths;
    }

    // Every query, the narrow way and with every word broad, for the seeker.
    void CompareEveryQuery(const char* ip_when)
    {
        // Each query is answered under both thresholds, so both ways of finding a word's files
        // must agree with the rules.
        for (std::size_t l_broad : {SearchFileTable::DEFAULT_BROAD_TOKEN_FILES, std::size_t(1)})
        {
            SearchFileTable::SetBroadTokenFiles(l_broad);
            for (const QByteArray& l_query : Queries())
                QVERIFY2(Answer("seeker", l_query) == ByTheRules("seeker", l_query),
                         qPrintable(QString("%1, \"%2\"%3: answered %4, the rules give %5")
                                        .arg(ip_when, QString::fromUtf8(l_query), l_broad == 1 ? " (broad)" : "",
                                             QString::fromUtf8(Answer("seeker", l_query).join(" | ")),
                                             QString::fromUtf8(ByTheRules("seeker", l_query).join(" | ")))));
        }
        // This line is not reached when QVERIFY2 returns early, which is why cleanup also resets
        // the threshold.
        SearchFileTable::SetBroadTokenFiles(SearchFileTable::DEFAULT_BROAD_TOKEN_FILES);
    }

private slots:
    void initTestCase()
    {
        // Logs go to a subfolder that is never created.
        SetLogFolder(m_logDir.path() + "/absent");
        mp_engine = std::make_unique<SharesScene::Engine>();
        SetSetting("username", "alice");
        // Captures the written bytes of each reply and ignores the receiving user.
        Shares().SetReplySender([this](const std::string&, MemStream& i_message) {
            m_replies << QByteArray(i_message.GetBuffer(), qsizetype(i_message.GetWriteIndex()));
        });
    }

    void cleanup()
    {
        // Undoes whatever a row may have left behind: the broad threshold, every share, and the
        // seeker's group and hidden marks. Each row therefore starts from a plain seeker.
        SearchFileTable::SetBroadTokenFiles(SearchFileTable::DEFAULT_BROAD_TOKEN_FILES);
        SharesScene::UnshareAll();
        ItemPtr l_seeker = d.GetType("user")->GetItem("seeker");
        l_seeker.Disconnect("in_user_list");
        l_seeker.Disconnect("unshared");
    }

    void cleanupTestCase() { mp_engine.reset(); }

    void answersFollowTheShares_data()
    {
        QTest::addColumn<QString>("change");
        for (const char* lp_change : {"files added on disk", "files deleted on disk", "a file renamed on disk", "a folder moved on disk",
                                      "a folder shared while running", "a shared folder unshared", "a public folder made private",
                                      "the seeker joins a group", "a folder for the user list", "the seeker hidden from the shares",
                                      "the seeker shown the shares again", "a known file indexed by a rescan", "nothing changed"})
            QTest::newRow(lp_change) << QString(lp_change);
    }

    void answersFollowTheShares()
    {
        QFETCH(QString, change);
        QTemporaryDir l_dir;
        const QString l_root = QFileInfo(l_dir.path()).canonicalFilePath();
        // The names mix letter case and spaces. Private is shared only with the group friends.
        for (const char* lp_file : {"Music/Beatles/Help.MP3", "Music/Beatles/Yesterday.mp3", "Music/Best Of/My Song.mp3",
                                    "Music/Best Of/Live at Leeds.mp3", "Private/Secret Song.mp3", "Bulk/x1.mp3", "Bulk/x2.flac"})
            QVERIFY(SharesScene::WriteFile(l_root + "/" + lp_file, "x"));
        // Thirty files, t0000 to t0029, fill Bulk so that it holds 32 files, and the queries with
        // 0007 pick out one of them.
        for (int l_index = 0; l_index < 30; ++l_index)
            QVERIFY(SharesScene::WriteFile(l_root + QString("/Bulk/t%1.ogg").arg(l_index, 4, 10, QChar('0')), "x"));
        const QString l_music = l_root + "/Music";
        const QString l_bulk = l_root + "/Bulk";
        const QString l_private = l_root + "/Private";
        SharesScene::ShareFolder(l_music);
        SharesScene::ShareFolder(l_bulk);
        SharesScene::ShareFolder(l_private, "friends");
        Shares().RescanShares();
        ItemPtr l_seeker = d.GetType("user")->GetItem("seeker");
        // This row hides the seeker before the first comparison so that its change can show the
        // shares again.
        if (change == "the seeker shown the shares again")
            l_seeker.NewItem("unshared");
        if (change == "a known file indexed by a rescan")
        {
            // As the data file brings a file back: folder, name and size, but no
            // words until the next rescan indexes it.
            QVERIFY(SharesScene::WriteFile(l_bulk + "/t0100.ogg", "x"));
            // The record is linked to no search_token, so by the rules no word finds it until the
            // rescan in the final else branch indexes it.
            ItemPtr l_file = ItemPtr(d.GetType("shared_file_folder")->HasItem(SharesScene::Utf8(l_bulk))).NewItem("shared_file");
            l_file.Connect(d.GetType("shared_file_name")->GetItem("t0100.ogg"));
            l_file.Connect(d.GetType("shared_file_size")->GetItem(1));
        }
        CompareEveryQuery("before");
        // A failure inside CompareEveryQuery returns only from that helper, so the row stops here
        // instead of running the change on a broken start.
        if (QTest::currentTestFailed())
            return;

        if (change == "files added on disk")
        {
            QVERIFY(SharesScene::WriteFile(l_bulk + "/new1.ogg", "x"));
            QVERIFY(SharesScene::WriteFile(l_music + "/Beatles/New Song.mp3", "x"));
            Shares().RescanShares();
        }
        else if (change == "files deleted on disk")
        {
            QVERIFY(QFile::remove(l_music + "/Beatles/Help.MP3"));
            QVERIFY(QFile::remove(l_bulk + "/t0007.ogg"));
            Shares().RescanShares();
        }
        else if (change == "a file renamed on disk")
        {
            QVERIFY(QFile::rename(l_music + "/Beatles/Yesterday.mp3", l_music + "/Beatles/Tomorrow.mp3"));
            Shares().RescanShares();
        }
        else if (change == "a folder moved on disk")
        {
            QVERIFY(QDir().rename(l_music + "/Best Of", l_music + "/Moved"));
            Shares().RescanShares();
        }
        else if (change == "a folder shared while running")
        {
            QVERIFY(SharesScene::WriteFile(l_root + "/Extra/Extra Song.mp3", "x"));
            SharesScene::ShareFolder(l_root + "/Extra");
            // Adds the new folder's files directly rather than through RescanShares.
            Shares().AddSharedFiles(SharesScene::Utf8(l_root + "/Extra"), SharesScene::Utf8(l_root + "/Extra"));
        }
        else if (change == "a shared folder unshared")
        {
            d.GetType("shared_folder")->HasItem(SharesScene::Utf8(l_bulk)).Remove();
            Shares().RescanShares();
        }
        else if (change == "a public folder made private")
            ItemPtr(d.GetType("shared_folder")->HasItem(SharesScene::Utf8(l_music))).Disconnect("shared_public");
        else if (change == "the seeker joins a group")
            l_seeker.NewItem("in_user_list").Connect(d.GetType("user_list_group")->GetItem("friends"));
        else if (change == "a folder for the user list")
        {
            ItemPtr l_share = d.GetType("shared_folder")->HasItem(SharesScene::Utf8(l_bulk));
            l_share.Disconnect("shared_public");
            // Bulk switches from public to user-list sharing, and the seeker is put in the user
            // list.
            l_share.NewItem("shared_userlist");
            l_seeker.NewItem("in_user_list");
        }
        else if (change == "the seeker hidden from the shares")
            l_seeker.NewItem("unshared");
        else if (change == "the seeker shown the shares again")
            l_seeker.Disconnect("unshared");
        else
            Shares().RescanShares();
        CompareEveryQuery("after");
        if (change == "a known file indexed by a rescan")
            QVERIFY(Answer("seeker", "bulk").contains(QString(l_bulk + "/t0100.ogg").replace('/', '\\').toUtf8()));
    }
};

QTEST_GUILESS_MAIN(TestSearchAnswers)
#include "tst_searchanswers.moc"
