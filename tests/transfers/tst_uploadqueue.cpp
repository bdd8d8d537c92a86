// The upload queue with the real engine and messenger: requests, order, slots,
// answers to offers, the half-minute time-outs and the speed-limit shares.

#include <QRandomGenerator>
#include <QtTest>

#include "support/Deflate.h"
#include "support/TransferScene.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace TransferScene;

class TestUploadQueue : public QObject
{
    Q_OBJECT

private:
    // Owned by the test and built once in initTestCase, so queue state carries from one test to
    // the next and only cleanup returns it to a known start; it is destroyed after mp_bob in
    // cleanupTestCase.
    std::unique_ptr<Engine> mp_engine;
    std::unique_ptr<Uploader> mp_bob; // bob's messaging link shows what bob is sent
    // Points into the engine and is valid only while mp_engine lives; every call into the queue
    // under test goes through it.
    TransferQueueManager* mp_transfers = nullptr;
    QString m_share;
    // The time the manager reads through the clock set in initTestCase; tests move it to make the
    // half-minute checks see old stamps, and placesInLine sets it back to its start.
    QDateTime m_now;
    // Counts the files made by Share across the whole run and is not reset by cleanup, so each
    // test gets names no earlier test used.
    int m_files = 0;

    // A new shared file; returns the name a peer asks for it by.
    QByteArray Share(qint64 i_size = 100)
    {
        // The third call, for instance, makes "file3.mp3" with content seeded by 3, so each file
        // differs from the others in name and bytes.
        const QByteArray l_name = "file" + QByteArray::number(++m_files) + ".mp3";
        ShareFile(m_share, l_name, Content(i_size, quint32(m_files)));
        return PeerName(m_share, l_name);
    }

    ItemPtr Request(const char* ip_user, const QByteArray& i_path)
    {
        // The engine's handler is called directly, then the entry it made is looked up: one
        // connected both to the user and to the name as requested.
        mp_transfers->OnQueueUploadRequested(ip_user, i_path.toStdString());
        ItemPtr l_user = d.GetType("user")->GetItem(ip_user);
        // HasItem can give a null item for a name never stored, which the next line checks;
        // Request then returns a null ItemPtr, which is how the tests see a refused request.
        ItemPtr l_name = d.GetType("filename_as_requested")->HasItem(i_path.toStdString());
        // If several entries matched, the first of the set would be taken; the tests only ask for
        // one entry per user and name.
        ItemSet l_uploads = l_name.IsNull() ? ItemSet() : d.GetItems(l_user, l_name, "upload_entry");
        return l_uploads.empty() ? ItemPtr() : ItemPtr(*l_uploads.begin());
    }

    // The place the engine gives an entry in the line, read as an int; the model's m_place is
    // compared against this same number.
    static int Order(ItemPtr i_upload) { return i_upload.HasItem("effective_upload_order").AsInt(); }

    void Stamp(ItemPtr i_entry, const QDateTime& i_time)
    {
        // The time is stored as Qt::TextDate text, which keeps whole seconds only; timeOuts relies
        // on this when a change at 12:00:00.9 is stored as 12:00:00.
        i_entry.Connect(d.GetType("last_status_change_time")->GetItem(i_time.toString(Qt::TextDate).toStdString()));
    }

    // Every frame bob's link has received so far, as text; tests remember the count before an
    // action and look only at the lines after it.
    QStringList BobLines() { return Describe(mp_bob->Link().Received()); }

    // A line of uploads as the rules give it, kept beside the engine's: the place
    // and status of every entry, and what each user's groups and privilege are.
    struct Line
    {
        // One entry of the model line, kept for the same engine item the engine uses.
        struct Entry
        {
            std::string m_user;
            // Taken from m_arrivals when placed, so a later request has a larger number; it breaks
            // ties in GoesBefore.
            long long m_arrival = 0;
            // A place counting from 1, to match effective_upload_order; removals leave gaps, since
            // nothing renumbers on erase.
            long long m_place = 0;
            // Uses the engine's status words: queued, the three active ones and the four end
            // statuses picked in the 'e' step.
            QString m_status;
        };
        // Keyed by the engine's item pointer, so model and engine entries match one to one;
        // finished entries stay here and keep their places, as the engine keeps them.
        std::map<Item*, Entry> m_entries;
        // Users with no entry count as priority 0; the 'p' step stores group priorities clamped at
        // 0, so a negative group ranks like no group.
        std::map<std::string, int> m_priority;
        std::set<std::string> m_privileged;
        // Users who start nothing until they come online; empty at first, matching cleanup taking
        // all four users offline.
        std::set<std::string> m_online;
        // Users hidden from the shares: their new requests are refused, and their queued entries
        // are dropped when their turn comes.
        std::set<std::string> m_unshared;
        // Starts at 1 to match the upload_slots setting that cleanup restores.
        int m_slots = 1;
        long long m_arrivals = 0;

        // The statuses that hold a slot and mark the user busy; only these count against m_slots.
        static bool IsActive(const QString& i_status)
        {
            return i_status == "requesting" || i_status == "connecting" || i_status == "uploading";
        }

        // Strict ordering for the line: between different users, higher priority first, then
        // privileged before not; otherwise, and for the same user, earlier arrival first. A user
        // with priority 5 goes before a privileged user with 0, and a privileged user goes before
        // an unprivileged one of equal priority.
        bool GoesBefore(const Entry& i_first, const Entry& i_second) const
        {
            if (i_first.m_user != i_second.m_user)
            {
                const int l_first = m_priority.count(i_first.m_user) ? m_priority.at(i_first.m_user) : 0;
                const int l_second = m_priority.count(i_second.m_user) ? m_priority.at(i_second.m_user) : 0;
                if (l_first != l_second)
                    return l_first > l_second;
                const bool l_firstPrivileged = m_privileged.count(i_first.m_user) != 0;
                if (l_firstPrivileged != (m_privileged.count(i_second.m_user) != 0))
                    return l_firstPrivileged;
            }
            return i_first.m_arrival < i_second.m_arrival;
        }

        // All entries, finished ones included, sorted by m_place; places can have gaps, so the
        // index in this vector need not match the place.
        std::vector<Item*> ByPlace() const
        {
            std::vector<Item*> l_line;
            for (const auto& l_entry : m_entries)
                l_line.push_back(l_entry.first);
            std::sort(l_line.begin(), l_line.end(), [this](Item* ip_a, Item* ip_b) { return m_entries.at(ip_a).m_place < m_entries.at(ip_b).m_place; });
            return l_line;
        }

        // A newcomer goes last, with place one more than the last place, if the last entry goes
        // before it; otherwise it is put before the first entry it beats and the whole line is
        // renumbered 1..n. For places 1, 2, 4, a newcomer going last gets 5; one going first makes
        // them 1, 2, 3, 4.
        void Place(Item* ip_new, const std::string& i_user)
        {
            Entry l_new;
            l_new.m_user = i_user;
            l_new.m_arrival = ++m_arrivals;
            l_new.m_status = "queued";
            std::vector<Item*> l_line = ByPlace();
            // An empty line starts the numbering at 1.
            if (l_line.empty())
                l_new.m_place = 1;
            else if (GoesBefore(m_entries.at(l_line.back()), l_new))
                l_new.m_place = m_entries.at(l_line.back()).m_place + 1;
            else
            {
                // This search finds a match before the end: GoesBefore(last, new) was false, and
                // since the newcomer's arrival is the largest, the newcomer must rank above the
                // last entry.
                auto l_at = std::find_if(l_line.begin(), l_line.end(), [&](Item* ip_other) { return GoesBefore(l_new, m_entries.at(ip_other)); });
                l_line.insert(l_at, ip_new);
            }
            m_entries[ip_new] = l_new;
            // A place still 0 marks the inserted case; only then are all places rewritten, which
            // also closes gaps left by removals.
            if (l_new.m_place == 0)
                for (std::size_t l_index = 0; l_index < l_line.size(); ++l_index)
                    m_entries[l_line[l_index]].m_place = static_cast<long long>(l_index + 1);
        }

        // Counts active entries as used slots and marks their users busy, then walks the line in
        // place order and moves queued entries of online, idle users to "requesting" until the
        // slots run out. With 3 slots and bob uploading: a queued bob entry is skipped, carol's
        // starts, and an offline dave is skipped, leaving one slot free.
        void StartUploads()
        {
            std::set<std::string> l_busy;
            int l_free = m_slots;
            for (const auto& l_entry : m_entries)
                if (IsActive(l_entry.second.m_status))
                {
                    l_busy.insert(l_entry.second.m_user);
                    --l_free;
                }
            // After slots are lowered below the active count, l_free goes negative and nothing
            // starts; active uploads are not stopped.
            if (l_free <= 0)
                return;
            for (Item* lp_entry : ByPlace())
            {
                Entry& l_entry = m_entries.at(lp_entry);
                if (l_entry.m_status != "queued" || m_online.count(l_entry.m_user) == 0 || l_busy.count(l_entry.m_user) != 0)
                    continue;
                if (m_unshared.count(l_entry.m_user) != 0)
                {
                    // The loop walks a vector copied by ByPlace, so erasing the map entry does not
                    // disturb it; the hidden user's entry is dropped rather than started, and the
                    // slot is not used.
                    m_entries.erase(lp_entry);
                    continue;
                }
                l_entry.m_status = "requesting";
                l_busy.insert(l_entry.m_user);
                // Stops once the last free slot is taken; entries further down stay queued.
                if (--l_free == 0)
                    break;
            }
        }
    };

    // Every entry's user, place and status, engine or line, one text per entry in
    // place order.
    static QStringList DescribeLine(const Line& i_line)
    {
        // One "place user status" text per entry, in the same form DescribeEngine builds, so the
        // two lists can be compared with ==.
        QStringList l_text;
        for (Item* lp_entry : i_line.ByPlace())
        {
            const Line::Entry& l_entry = i_line.m_entries.at(lp_entry);
            l_text << QString("%1 %2 %3").arg(l_entry.m_place).arg(QString::fromStdString(l_entry.m_user), l_entry.m_status);
        }
        return l_text;
    }

    static QStringList DescribeEngine()
    {
        QStringList l_text;
        // The engine's entries ordered by effective_upload_order, each read as place, user name
        // and status.
        for (Item* lp_entry : g("upload_entry").SortNumericBy("effective_upload_order", true))
        {
            ItemPtr l_entry(lp_entry);
            l_text << QString("%1 %2 %3").arg(Order(l_entry)).arg(QString::fromStdString(l_entry.HasItem("user")->GetValue()), Status(l_entry));
        }
        return l_text;
    }

private slots:
    void initTestCase()
    {
        mp_engine = std::make_unique<Engine>();
        mp_transfers = mp_engine->mp_transfers.get();
        m_share = mp_engine->m_folder.path() + "/share";
        // A fixed start time, 30 seconds into the minute, makes every time comparison in the tests
        // repeatable.
        m_now = QDateTime(QDate(2026, 3, 1), QTime(12, 0, 30));
        // The lambda reads m_now on each call, so moving m_now moves the manager's clock at once.
        mp_transfers->SetClock([this] { return m_now; });
        // A second party named "bob" that connects to the engine's port; what bob receives is how
        // the tests see messages sent to him.
        mp_bob = std::make_unique<Uploader>(mp_engine->m_port, "bob");
        QVERIFY(mp_bob->IsLinked());
    }

    // Runs after each test: removes every upload, takes the four users offline, drops their group
    // membership and privilege, and reshares them; then sets one slot, turns the speed limit off
    // and removes pending outgoing messages and connection requests, so the next test starts with
    // an empty queue.
    void cleanup()
    {
        for (Item* lp_upload : g("upload_entry"))
            mp_transfers->RemoveUpload(lp_upload);
        for (const char* lp_user : {"bob", "carol", "dave", "erin"})
        {
            SetOnline(lp_user, false);
            ItemPtr l_user = d.GetType("user")->GetItem(lp_user);
            l_user.Disconnect("in_user_list");
            l_user.Disconnect("is_privileged");
            // Undoes both UnshareUser and a user marked unshared directly, as
            // shareGoneBeforeTheOffer and the 'u' step do.
            mp_transfers->ReshareUser(lp_user);
        }
        SetSetting("upload_slots", "1");
        mp_transfers->EnableUploadSpeedLimit(false);
        d.GetType("unsent_message")->GetItems().Remove();
        d.GetType("connect_to_peer_request")->GetItems().Remove();
        d.GetType("indirect_connect_to_peer_request")->GetItems().Remove();
    }

    void cleanupTestCase()
    {
        mp_bob.reset();
        mp_engine.reset();
    }

    // --- Requests -------------------------------------------------------------------

    void requestsAndRequeueing()
    {
        // Captures the "Transfer Queue" log lines, each kept with the leading number it is logged
        // with, such as "1 " or "2 ".
        PeerScene::LogRecorder l_log("Transfer Queue");
        const QByteArray l_path = Share();
        ItemPtr l_upload = Request("carol", l_path);
        QVERIFY(!l_upload.IsNull());
        QCOMPARE(Status(l_upload), QString("queued"));
        QCOMPARE(QString::fromStdString(l_upload.HasItem("filename_as_requested")->GetValue()), QString::fromUtf8(l_path));
        // A request also marks the user as tracked.
        QVERIFY(d.GetType("user")->GetItem("carol")->IsConnected("is_tracked"));
        QCOMPARE(l_log.m_lines, (QStringList{"1 Queue upload requested by carol for file " + QString::fromUtf8(l_path), "2 Queued"}));

        // A queued or running entry is not queued twice.
        l_log.m_lines.clear();
        // Asking again while the entry is queued returns the same entry; the next two lines show
        // the same for a running one.
        QCOMPARE(Request("carol", l_path), l_upload);
        mp_transfers->SetUploadEntryStatus(l_upload, "uploading");
        QCOMPARE(Request("carol", l_path), l_upload);
        // Only the two "Already queued" lines are kept; other logged lines are filtered out.
        QCOMPARE(l_log.m_lines.filter("2 ").join('|'), QString("2 Already queued|2 Already queued"));
        QCOMPARE(g("upload_entry").size(), std::size_t(1));

        // A finished one is queued again under its old numbers.
        const std::string l_order = l_upload.HasItem("upload_order")->GetValue();
        const int l_position = Order(l_upload);
        mp_transfers->SetUploadEntryStatus(l_upload, "complete");
        l_log.m_lines.clear();
        QCOMPARE(Request("carol", l_path), l_upload);
        QCOMPARE(Status(l_upload), QString("queued"));
        QCOMPARE(l_upload.HasItem("upload_order")->GetValue(), l_order);
        QCOMPARE(Order(l_upload), l_position);
        QVERIFY(l_log.m_lines.contains("2 complete, re-queueing"));
    }

    void requestsForFilesNotShared()
    {
        const QByteArray l_path = Share();
        // bob must be online for the refusals to reach his link; l_before marks how much he had
        // received before.
        SetOnline("bob", true);
        const qsizetype l_before = BobLines().size();
        PeerScene::LogRecorder l_log("Transfer Queue");
        // A name that was never shared gives no entry.
        QVERIFY(Request("bob", PeerName(m_share, "absent.mp3")).IsNull());
        // After unsharing, even a shared file is refused and no entry is made.
        mp_transfers->UnshareUser("bob");
        QVERIFY(Request("bob", l_path).IsNull());
        // Waits for both refusals, in the order the requests were made: the absent file first,
        // then the one refused by unsharing.
        QTRY_COMPARE(BobLines().mid(l_before),
                     (QStringList{"50 " + QString::fromUtf8(PeerName(m_share, "absent.mp3")), "50 " + QString::fromUtf8(l_path)}));
        QCOMPARE(l_log.m_lines.count("2 Denied, file not shared"), 2);
        mp_transfers->ReshareUser("bob");
        // Resharing lets the same request queue again.
        QVERIFY(!Request("bob", l_path).IsNull());
    }

    // Unsharing removes every entry of the user, but refuses only what the user may
    // still wait for: he has the file of a complete entry and refused a denied one.
    void unshareRefusesOnlyWhatIsStillWanted()
    {
        std::map<QString, QByteArray> l_paths;
        // One entry is made per status, each forced straight to that status after queueing.
        for (const char* lp_status : {"complete", "denied", "aborted", "queued"})
        {
            l_paths[lp_status] = Share();
            ItemPtr l_upload = Request("bob", l_paths[lp_status]);
            mp_transfers->SetUploadEntryStatus(l_upload, lp_status);
            QCOMPARE(Status(l_upload), QString(lp_status));
        }
        // Refusals of files that were never shared frame what the unsharing sends:
        // once the second is in, so is all that went before it.
        const QString l_first = "50 " + QString::fromUtf8(PeerName(m_share, "absent-before.mp3"));
        // A second marker, requested after resharing, so every frame sent by UnshareUser lies
        // between the two markers.
        const QString l_last = "50 " + QString::fromUtf8(PeerName(m_share, "absent-after.mp3"));
        QVERIFY(Request("bob", PeerName(m_share, "absent-before.mp3")).IsNull());
        QTRY_VERIFY(BobLines().contains(l_first));
        // The frame count just past the last copy of the first marker, so earlier tests' frames
        // are left out.
        const qsizetype l_before = BobLines().lastIndexOf(l_first) + 1;
        mp_transfers->UnshareUser("bob");
        // Unsharing removed all four entries, whatever their status.
        QCOMPARE(g("upload_entry").size(), std::size_t(0));
        mp_transfers->ReshareUser("bob");
        QVERIFY(Request("bob", PeerName(m_share, "absent-after.mp3")).IsNull());
        QTRY_VERIFY(BobLines().mid(l_before).contains(l_last));
        QStringList l_sent = BobLines().mid(l_before);
        // The marker is dropped and both lists sorted, so only which refusals were sent is
        // checked, not their order.
        l_sent.removeAll(l_last);
        l_sent.sort();
        // Only the aborted and queued entries are refused; the complete and denied ones send
        // nothing.
        QStringList l_expected{"50 " + QString::fromUtf8(l_paths["aborted"]), "50 " + QString::fromUtf8(l_paths["queued"])};
        l_expected.sort();
        QCOMPARE(l_sent, l_expected);
    }

    // What is no longer shared with a user when the turn of the entry comes is
    // refused then, and the entry goes.
    void shareGoneBeforeTheOffer()
    {
        const QByteArray l_path = Share();
        ItemPtr l_upload = Request("bob", l_path);
        QCOMPARE(Status(l_upload), QString("queued"));
        // bob is marked unshared directly rather than through UnshareUser, so his entry stays
        // queued until its turn comes.
        ItemPtr(d.GetType("user")->GetItem("bob")).Connect(d.GetType("unshared")->GetGlobalNullItem());
        const qsizetype l_before = BobLines().size();
        // Coming online starts uploads; at bob's turn the engine finds him unshared, drops the
        // entry and refuses the file.
        SetOnline("bob", true);
        QCOMPARE(g("upload_entry").size(), std::size_t(0));
        QTRY_VERIFY(BobLines().mid(l_before).contains("50 " + QString::fromUtf8(l_path)));
        mp_transfers->ReshareUser("bob");
    }

    // --- Order ----------------------------------------------------------------------

    void queueOrder()
    {
        // dave is put in group "high" (priority 5), erin in "low" (priority -3), and carol made
        // privileged.
        ItemPtr l_dave = d.GetType("user")->GetItem("dave");
        ItemPtr l_erin = d.GetType("user")->GetItem("erin");
        ItemPtr l_davesList = l_dave.NewItem("in_user_list");
        ItemPtr l_erinsList = l_erin.NewItem("in_user_list");
        ItemPtr l_high = d.GetType("user_list_group")->GetItem("high");
        ItemPtr l_low = d.GetType("user_list_group")->GetItem("low");
        l_high.Connect(d.GetType("group_download_priority")->GetItem(5));
        l_low.Connect(d.GetType("group_download_priority")->GetItem(-3));
        l_davesList.Connect(l_high);
        l_erinsList.Connect(l_low);
        d.GetType("user")->GetItem("carol")->NewItem("is_privileged");

        QCOMPARE(TransferQueueManager::GetUserGroupDownloadPriority("dave"), 5);
        // A negative group priority is read as 0, so erin ranks like a user with no group.
        QCOMPARE(TransferQueueManager::GetUserGroupDownloadPriority("erin"), 0);
        QCOMPARE(TransferQueueManager::GetUserGroupDownloadPriority("nobody"), 0);

        // All offline: nothing starts, the order alone is at work.
        ItemPtr l_unlisted = Request("bob", Share());
        ItemPtr l_minus = Request("erin", Share());
        QCOMPARE(Order(l_minus), 2); // appended
        // carol is privileged and goes before bob and erin: carol 1, bob 2, erin 3. dave's
        // priority 5 then puts him first: dave 1, carol 2, bob 3, erin 4. carol's second entry
        // ties with her first, goes after it by arrival and before bob, which gives the list
        // below.
        ItemPtr l_privileged = Request("carol", Share());
        ItemPtr l_five = Request("dave", Share());
        ItemPtr l_privilegedAgain = Request("carol", Share());
        QCOMPARE((QList<int>{Order(l_five), Order(l_privileged), Order(l_privilegedAgain), Order(l_unlisted), Order(l_minus)}),
                 (QList<int>{1, 2, 3, 4, 5}));
        // Finished entries keep their places and count.
        mp_transfers->SetUploadEntryStatus(l_unlisted, "complete");
        ItemPtr l_fiveAgain = Request("dave", Share());
        QCOMPARE((QList<int>{Order(l_five), Order(l_fiveAgain), Order(l_privileged), Order(l_unlisted), Order(l_minus)}),
                 (QList<int>{1, 2, 3, 5, 6}));

        // Undoes the group and privilege changes so later tests see plain users.
        ItemPtr(l_dave).Disconnect("in_user_list");
        ItemPtr(l_erin).Disconnect("in_user_list");
        ItemPtr(d.GetType("user")->GetItem("carol")).Disconnect("is_privileged");
    }

    // Places and starts checked against the rules after every step of a long run
    // of requests, repeats, ends, removals, users coming and going, changed groups
    // and slots. Each character of "steps" is one kind of step; a run picks them at
    // random from a fixed seed:
    //   n new request   r repeated request   e an active upload ends   x removal
    //   o a user comes online or goes        p group or privilege changes
    //   s slot count    u a user is hidden from the shares or shown them again
    void lineFollowsTheRules_data()
    {
        // steps: the step letters; users: how many names are taken from the front of the user
        // list; seed: the random seed, also naming the folder; count: the number of steps and of
        // files.
        QTest::addColumn<QByteArray>("steps");
        QTest::addColumn<int>("users");
        QTest::addColumn<int>("seed");
        QTest::addColumn<int>("count");

        // The letter counts set the mix: "nnnnrreo" makes half of all steps new requests.
        QTest::newRow("one user, every request last in line") << QByteArray("nnnnrreo") << 1 << 1 << 120;
        QTest::newRow("front insertions by priority and privilege") << QByteArray("nnnnrrepp") << 4 << 2 << 160;
        QTest::newRow("places left empty by removals") << QByteArray("nnnrexxxpo") << 4 << 3 << 160;
        QTest::newRow("offline, busy and hidden users") << QByteArray("nnnreeooosuu") << 4 << 4 << 200;
        QTest::newRow("everything") << QByteArray("nnnnrreexoopsu") << 4 << 5 << 300;
    }

    void lineFollowsTheRules()
    {
        QFETCH(QByteArray, steps);
        QFETCH(int, users);
        QFETCH(int, seed);
        QFETCH(int, count);
        const std::vector<std::string> l_everyone = {"carol", "bob", "dave", "erin"};
        // With users = 1 only carol takes part, so every request comes from one user.
        const std::vector<std::string> l_users(l_everyone.begin(), l_everyone.begin() + users);
        // The "line_low" priority of -3 is kept as 0 in the model, as the engine reads negative
        // group priorities.
        const std::vector<std::pair<std::string, int>> l_groups = {{"line_high", 5}, {"line_mid", 2}, {"line_low", -3}};
        for (const auto& l_group : l_groups)
            ItemPtr(d.GetType("user_list_group")->GetItem(l_group.first)).Connect(d.GetType("group_download_priority")->GetItem(l_group.second));

        // The files asked for, shared once: one scan for all of them.
        const QString l_folder = mp_engine->m_folder.path() + "/line" + QString::number(seed);
        QList<QByteArray> l_files;
        for (int l_index = 0; l_index < count; ++l_index)
        {
            const QByteArray l_name = "song" + QByteArray::number(l_index) + ".mp3";
            // The files are written straight to disk; only last.mp3 goes through ShareFile, and
            // that call shares all of them.
            QVERIFY(WriteFile(l_folder + "/" + QString::fromUtf8(l_name), "x"));
            l_files << PeerName(l_folder, l_name);
        }
        QVERIFY(!ShareFile(l_folder, "last.mp3", "x").IsNull());

        // The model starts empty, with no one online, privileged or hidden and one slot, matching
        // the state cleanup leaves.
        Line l_line;
        // A fixed seed gives the same run every time, so a failure can be repeated.
        QRandomGenerator l_random{quint32(seed)};
        auto l_pick = [&](const auto& i_from) { return i_from[l_random.bounded(int(i_from.size()))]; };
        auto l_entriesWhere = [&](const std::function<bool(const Line::Entry&)>& i_test) {
            std::vector<Item*> l_found;
            for (const auto& l_entry : l_line.m_entries)
                if (i_test(l_entry.second))
                    l_found.push_back(l_entry.first);
            return l_found;
        };
        // Each new request uses the next unused file; with count files and count steps, the files
        // do not run out.
        int l_nextFile = 0;
        for (int l_step = 0; l_step < count; ++l_step)
        {
            // Each letter of steps is equally likely, so repeated letters make a kind of step more
            // common.
            const char l_kind = steps[l_random.bounded(int(steps.size()))];
            QString l_done(l_kind);
            if (l_kind == 'n' && l_nextFile < l_files.size())
            {
                const std::string l_user = l_pick(l_users);
                // Placed before the engine starts anything, as the engine does.
                ItemPtr l_new;
                {
                    // The set of entries before the request, so the one the request adds can be
                    // found.
                    const std::set<Item*> l_before = g("upload_entry").set;
                    mp_transfers->OnQueueUploadRequested(l_user, l_files[l_nextFile++].toStdString());
                    for (Item* lp_entry : g("upload_entry"))
                        if (l_before.count(lp_entry) == 0)
                            l_new = lp_entry;
                }
                // A hidden user is refused and nothing is queued.
                QCOMPARE(l_new.IsNull(), l_line.m_unshared.count(l_user) != 0);
                if (!l_new.IsNull())
                {
                    // Placed first and started after, as the engine does.
                    l_line.Place(l_new, l_user);
                    l_line.StartUploads();
                }
            }
            else if (l_kind == 'r' && !l_line.m_entries.empty())
            {
                Item* lp_entry = l_pick(l_line.ByPlace());
                Line::Entry& l_entry = l_line.m_entries.at(lp_entry);
                mp_transfers->OnQueueUploadRequested(l_entry.m_user, ItemPtr(lp_entry).HasItem("filename_as_requested")->GetValue());
                // A repeat queues again only a finished entry of a user who is not hidden; queued
                // and active entries stay as they are.
                if (l_line.m_unshared.count(l_entry.m_user) == 0 && l_entry.m_status != "queued" && !Line::IsActive(l_entry.m_status))
                {
                    l_entry.m_status = "queued";
                    l_line.StartUploads();
                }
            }
            else if (l_kind == 'e')
            {
                const std::vector<Item*> l_active = l_entriesWhere([](const Line::Entry& i_entry) { return Line::IsActive(i_entry.m_status); });
                // With nothing active this step does nothing and skips the check.
                if (l_active.empty())
                    continue;
                Item* lp_entry = l_pick(l_active);
                // One of the four end statuses at random; each frees the slot and the user.
                const QString l_end = l_pick(QStringList{"complete", "aborted", "denied", "local error"});
                mp_transfers->SetUploadEntryStatus(lp_entry, l_end.toStdString());
                // The engine is told to start uploads explicitly after the status change, and the
                // model does the same.
                mp_transfers->StartNewUploads();
                l_line.m_entries.at(lp_entry).m_status = l_end;
                l_line.StartUploads();
            }
            else if (l_kind == 'x' && !l_line.m_entries.empty())
            {
                Item* lp_entry = l_pick(l_line.ByPlace());
                mp_transfers->RemoveUpload(lp_entry);
                // The model erases without renumbering, leaving a gap as the engine does.
                l_line.m_entries.erase(lp_entry);
            }
            else if (l_kind == 'o')
            {
                const std::string l_user = l_pick(l_users);
                // Each 'o' step flips the user: offline goes online, online goes offline.
                const bool l_online = l_line.m_online.count(l_user) == 0;
                SetOnline(l_user.c_str(), l_online);
                if (l_online)
                {
                    l_line.m_online.insert(l_user);
                    // Only coming online starts uploads; going offline leaves active entries as
                    // they are.
                    l_line.StartUploads();
                }
                else
                    l_line.m_online.erase(l_user);
            }
            else if (l_kind == 'p')
            {
                // A change of groups or privilege only counts for later arrivals.
                const std::string l_user = l_pick(l_users);
                ItemPtr l_item = d.GetType("user")->GetItem(l_user);
                // Half the time the group is redrawn, possibly to none; otherwise privilege is
                // toggled.
                if (l_random.bounded(2) == 0)
                {
                    l_item.Disconnect("in_user_list");
                    l_line.m_priority.erase(l_user);
                    if (l_random.bounded(2) == 0)
                    {
                        const auto l_group = l_pick(l_groups);
                        l_item.NewItem("in_user_list").Connect(d.GetType("user_list_group")->GetItem(l_group.first));
                        l_line.m_priority[l_user] = std::max(0, l_group.second);
                    }
                }
                else if (l_line.m_privileged.count(l_user) != 0)
                {
                    l_item.Disconnect("is_privileged");
                    l_line.m_privileged.erase(l_user);
                }
                else
                {
                    l_item.NewItem("is_privileged");
                    l_line.m_privileged.insert(l_user);
                }
            }
            else if (l_kind == 's')
            {
                // Draws 1 to 4 slots.
                const int l_slots = 1 + l_random.bounded(4);
                mp_transfers->SetUploadSlots(l_slots);
                const bool l_more = l_slots > l_line.m_slots;
                l_line.m_slots = l_slots;
                // Only more slots start uploads; fewer stop nothing, as in the model's
                // StartUploads.
                if (l_more)
                    l_line.StartUploads();
            }
            else if (l_kind == 'u')
            {
                const std::string l_user = l_pick(l_users);
                ItemPtr l_item = d.GetType("user")->GetItem(l_user);
                if (l_line.m_unshared.count(l_user) != 0)
                {
                    mp_transfers->ReshareUser(l_user);
                    l_line.m_unshared.erase(l_user);
                }
                else
                {
                    // Hiding uses the unshared mark only, so the user's queued entries stay until
                    // their turn, where StartUploads drops them.
                    l_item.Connect(d.GetType("unshared")->GetGlobalNullItem());
                    l_line.m_unshared.insert(l_user);
                }
            }
            else
                continue;
            // After each step the engine's line must match the model's text for text; on failure
            // the message gives the step and both lines.
            QVERIFY2(DescribeEngine() == DescribeLine(l_line),
                     qPrintable(QString("after step %1 (%2):\n%3\nthe rules give\n%4")
                                    .arg(l_step)
                                    .arg(l_done, DescribeEngine().join('\n'), DescribeLine(l_line).join('\n'))));
        }

    }

    // --- Slots ----------------------------------------------------------------------

    void slotsAndUsers()
    {
        // All users are offline; the line is bob 1, dave 2, bob 3, carol 4.
        ItemPtr l_bobFirst = Request("bob", Share());
        ItemPtr l_offline = Request("dave", Share());
        ItemPtr l_bobSecond = Request("bob", Share());
        ItemPtr l_carol = Request("carol", Share());
        // A user coming online starts uploads; dave, first in line but offline, is skipped.
        SetOnline("carol", true);
        // carol gets the only slot.
        QCOMPARE(Status(l_carol), QString("requesting"));
        QCOMPARE(Status(l_offline), QString("queued"));
        // One slot, taken.
        SetOnline("bob", true);
        QCOMPARE(Status(l_bobFirst), QString("queued"));
        // Three slots leave two free: bob's first entry starts, his second is skipped because bob
        // is busy, and dave is offline, so one slot stays free.
        mp_transfers->SetUploadSlots(3);
        QCOMPARE(Status(l_bobFirst), QString("requesting"));
        QCOMPARE(Status(l_bobSecond), QString("queued")); // one active upload per user
        QCOMPARE(Status(l_offline), QString("queued"));
        // A started entry carries the transfer_req number that answers refer to.
        QVERIFY(!l_bobFirst.HasItem("transfer_req").IsNull());
        QVERIFY(mp_transfers->IsFreeToUpload());

        // Out of range: nothing changes.
        mp_transfers->SetUploadSlots(0);
        mp_transfers->SetUploadSlots(100);
        QCOMPARE(GetSetting("upload_slots"), std::string("3"));

        // Lowered below the active count: nothing stops, nothing starts.
        mp_transfers->SetUploadSlots(1);
        QVERIFY(!mp_transfers->IsFreeToUpload());
        // carol's end leaves one active against one slot, so bob's second entry cannot start even
        // when asked below, and bob is still busy.
        mp_transfers->SetUploadEntryStatus(l_carol, "denied");
        QCOMPARE(Status(l_bobFirst), QString("requesting"));
        mp_transfers->StartNewUploads();
        QCOMPARE(Status(l_bobSecond), QString("queued"));
        // dave's entry and bob's second are the two still queued.
        QCOMPARE(mp_transfers->QueuedUploadCount(), 2);
    }

    // What a search reply says: one upload running, two queued, one slot.
    void searchReplyFigures()
    {
        // One slot and one upload running, so the queue is full and two wait.
        ItemPtr l_running = Request("bob", Share());
        Request("carol", Share());
        Request("dave", Share());
        mp_transfers->SetUploadEntryStatus(l_running, "uploading");
        QCOMPARE(mp_transfers->IsFreeToUpload(), false);
        QCOMPARE(mp_transfers->QueuedUploadCount(), 2);

        // The reply bob gets to a search: free byte 0, queue 2 (its plain body ends
        // with the free byte, the speed, the queue length and an empty table).
        const qsizetype l_before = Frames(mp_bob->Link().Received()).size();
        // A search from bob with token 77; the reply goes to bob's link.
        sharedFoldersManager->OnDNetSearchRequest("bob", 77, "file1");
        QTRY_VERIFY(Frames(mp_bob->Link().Received()).size() > l_before);
        const WireFrame l_reply = Frames(mp_bob->Link().Received()).last();
        QCOMPARE(l_reply.code, 9u);
        bool l_ok = false;
        const QByteArray l_plain = Uncompress(l_reply.Payload(), l_ok);
        QVERIFY(l_ok);
        // The last 13 bytes of the uncompressed body hold the four fields named above: one byte,
        // then three 4-byte numbers (1 + 4 + 4 + 4 = 13). The speed is read and not checked.
        WireReader l_tail(l_plain.right(13));
        QCOMPARE(l_tail.UInt8(), quint8(0));
        l_tail.UInt32();
        QCOMPARE(l_tail.UInt32(), 2u);
        QCOMPARE(l_tail.UInt32(), 0u);
    }

    // --- Answers --------------------------------------------------------------------

    void answers()
    {
        PeerScene::LogRecorder l_log("Transfer Queue");
        // bob online and the slot free, so the request starts at once.
        SetOnline("bob", true);
        ItemPtr l_upload = Request("bob", Share());
        QCOMPARE(Status(l_upload), QString("requesting"));
        // The request number that answers must name.
        const uint l_req = l_upload.HasItem("transfer_req").AsUInt();

        // From someone else: nothing changes.
        mp_transfers->OnFileTransferResponse("carol", l_req, true, false, 0, "");
        QCOMPARE(Status(l_upload), QString("requesting"));
        QVERIFY(l_log.m_lines.contains("2 Upload user bob not the same as user who opened the connection, not doing anything"));
        // A number no entry has is logged and ignored.
        mp_transfers->OnFileTransferResponse("bob", 99999, true, false, 0, "");
        QVERIFY(l_log.m_lines.contains("2 req not found"));

        // Refused: the reason is there and the next upload may start.
        mp_transfers->OnFileTransferResponse("bob", l_req, false, false, 0, "Queued elsewhere");
        QCOMPARE(Status(l_upload), QString("denied"));
        QCOMPARE(QString::fromStdString(l_upload.HasItem("denial_reason")->GetValue()), QString("Queued elsewhere"));

        // A late answer for an entry that no longer waits is ignored.
        mp_transfers->OnFileTransferResponse("bob", l_req, true, false, 0, "");
        QCOMPARE(Status(l_upload), QString("denied"));
        QVERIFY(l_upload.HasItem("upload_file").IsNull());
    }

    void fileGoneBeforeAcceptance()
    {
        SetOnline("bob", true);
        const QByteArray l_path = Share();
        ItemPtr l_upload = Request("bob", l_path);
        // The shared file is deleted after queueing but before acceptance; shared_file_name is
        // relative to the share folder.
        QVERIFY(QFile::remove(m_share + "/" + QString::fromStdString(l_upload.HasItem("shared_file").HasItem("shared_file_name")->GetValue())));
        const qsizetype l_before = BobLines().size();
        // The acceptance finds no file to read, so the entry ends with "local error".
        mp_transfers->OnFileTransferResponse("bob", l_upload.HasItem("transfer_req").AsUInt(), true, false, 0, "");
        QCOMPARE(Status(l_upload), QString("local error"));
        // The refusal names the file as bob asked for it.
        QTRY_VERIFY(BobLines().mid(l_before).contains("50 " + QString::fromUtf8(l_path)));
        WireFrame l_denial = Frames(mp_bob->Link().Received()).last();
        // The refusal frame is read field by field: the path as bob asked for it, then the reason
        // text.
        WireReader l_reader = l_denial.Reader();
        QCOMPARE(l_reader.String(), l_path);
        QCOMPARE(l_reader.String(), QByteArray("File read error."));
    }

    // --- Time-outs ------------------------------------------------------------------

    void timeOuts()
    {
        // Four slots set through the setting directly, so each user's first request starts on
        // arrival.
        SetSetting("upload_slots", "4");
        SetOnline("bob", true);
        SetOnline("carol", true);
        SetOnline("dave", true);
        SetOnline("erin", true);
        ItemPtr l_recent = Request("bob", Share());
        ItemPtr l_edge = Request("carol", Share());
        ItemPtr l_connecting = Request("dave", Share());
        ItemPtr l_old = Request("erin", Share());
        // dave's second entry waits, since dave is already busy with his first.
        ItemPtr l_next = Request("dave", Share());
        QCOMPARE(Status(l_next), QString("queued"));
        mp_transfers->SetUploadEntryStatus(l_connecting, "connecting");
        // The stamps are 20, 30 (after the seconds are cut), 31 and 45 seconds before the tick.
        Stamp(l_recent, m_now.addSecs(-20));
        // Changed at 12:00:00.9, stamped 12:00:00; the tick comes at 12:00:30.0.
        Stamp(l_edge, QDateTime(m_now.date(), QTime(12, 0, 0, 900)));
        Stamp(l_connecting, m_now.addSecs(-31));
        Stamp(l_old, m_now.addSecs(-45));
        PeerScene::LogRecorder l_log("Transfer Queue");
        const qsizetype l_before = BobLines().size();
        // Entries whose stamp is 30 or more seconds old are aborted, so the boundary case goes:
        // 12:00:30 minus 12:00:00 is 30. bob's entry, at 20, stays.
        mp_transfers->EveryHalfMinute();
        QCOMPARE(Status(l_recent), QString("requesting"));
        QCOMPARE(Status(l_edge), QString("aborted"));
        QCOMPARE(Status(l_connecting), QString("aborted"));
        QCOMPARE(Status(l_old), QString("aborted"));
        // Three freed slots, one start: dave's next file goes, now that his first
        // has ended.
        QCOMPARE(Status(l_next), QString("requesting"));
        // Three time-outs are logged, one per aborted entry.
        QCOMPARE(l_log.m_lines.filter("timed out").size(), 3);
        QVERIFY(l_log.m_lines.filter("timed out")[0].endsWith("phase, aborting"));
        // bob is told nothing; his entry waits on.
        QCOMPARE(BobLines().size(), l_before);
        // Stamped exactly 30 seconds back, bob's entry now times out too, and bob is sent a
        // message naming his file.
        Stamp(l_recent, m_now.addSecs(-30));
        mp_transfers->EveryHalfMinute();
        QCOMPARE(Status(l_recent), QString("aborted"));
        QTRY_VERIFY(BobLines().mid(l_before).contains("46 " + QString::fromStdString(l_recent.HasItem("filename_as_requested")->GetValue())));
    }

    void placesInLine()
    {
        // A download from bob makes bob someone whose place in line is asked for.
        ItemPtr l_download = mp_transfers->AddDownload("bob", "wanted.mp3", "Far", 10, 0);
        SetOnline("bob", true);
        ItemPtr l_bob = d.GetType("user")->GetItem("bob");
        // Clearing the last request time lets the first half-minute check ask at once.
        l_bob.Disconnect("last_place_in_line_request_time");
        // Counts the messages bob got naming "Far\wanted.mp3" as the download's path.
        auto l_asked = [this] { return BobLines().count("51 Far\\wanted.mp3"); };
        QTRY_COMPARE(l_asked(), 1); // coming online asks once
        mp_transfers->EveryHalfMinute();
        QTRY_COMPARE(l_asked(), 2); // never asked by the check before
        const QDateTime l_start = m_now;
        // Nine minutes after the last ask the check does not ask; at ten minutes it does.
        m_now = l_start.addSecs(9 * 60);
        mp_transfers->EveryHalfMinute();
        m_now = l_start.addSecs(10 * 60);
        mp_transfers->EveryHalfMinute();
        QTRY_COMPARE(l_asked(), 3);
        // Not while something downloads from bob.
        mp_transfers->SetDownloadEntryStatus(l_download, "downloading");
        m_now = l_start.addSecs(30 * 60);
        mp_transfers->EveryHalfMinute();
        mp_transfers->SetDownloadEntryStatus(l_download, "queued");
        SetOnline("bob", false);
        mp_transfers->EveryHalfMinute();
        // The clock goes back and the download is removed, so later tests start from the first
        // time again.
        m_now = l_start;
        mp_transfers->RemoveDownload(l_download);
        QCOMPARE(l_asked(), 3);
    }

    // --- Speed limit ----------------------------------------------------------------

    void speedLimitShares_data()
    {
        // active: entries given an active status; total: the limit set; enabled: whether the limit
        // is on; perUpload: the share each upload is expected to get.
        QTest::addColumn<int>("active");
        QTest::addColumn<int>("total");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("perUpload");

        QTest::newRow("100 KB/s, none active") << 0 << 100 << true << 100;
        // 100 / 3 gives 33 per upload, whole numbers only.
        QTest::newRow("100 KB/s, 3 active") << 3 << 100 << true << 33;
        // 100 / 200 would be 0, but the share is at least 1 while a limit is in force.
        QTest::newRow("100 KB/s, 200 active") << 200 << 100 << true << 1;
        QTest::newRow("switched off") << 3 << 100 << false << 0;
        // A total of 0 or below counts as no limit, like switching it off.
        QTest::newRow("total 0") << 3 << 0 << true << 0;
        QTest::newRow("total below 0") << 3 << -5 << true << 0;
    }

    void speedLimitShares()
    {
        QFETCH(int, active);
        QFETCH(int, total);
        QFETCH(bool, enabled);
        QFETCH(int, perUpload);
        for (int l_index = 0; l_index < active; ++l_index)
        {
            // Bare entries with only a status, enough to count as active; cleanup removes them
            // after each row.
            ItemPtr l_upload = d.GetType("upload_entry")->NewItem();
            mp_transfers->SetUploadEntryStatus(l_upload, l_index % 2 == 0 ? "requesting" : "uploading");
        }
        // The limit is off while the credit is earned, so the 5000 is kept until the limit is set
        // and switched on below.
        mp_transfers->EnableUploadSpeedLimit(false);
        mp_transfers->EarnUploadCredit(5000);
        mp_transfers->SetUploadSpeedLimit(total);
        mp_transfers->EnableUploadSpeedLimit(enabled);
        QCOMPARE(mp_transfers->GetUploadSpeedPerUpload(), perUpload);
        // The total speed is the full limit whenever a share is given, and 0 otherwise.
        QCOMPARE(mp_transfers->GetUploadSpeed(), perUpload == 0 ? 0 : total);
        // The allowance empties only when a limit is in force.
        QCOMPARE(mp_transfers->GetUploadCredit(), perUpload == 0 ? qint64(5000) : qint64(0));
        // Brings the credit back to 0 for the next row.
        mp_transfers->EarnUploadCredit(-mp_transfers->GetUploadCredit());
    }
};

// Runs the test slots under a core application with no GUI; the .moc include below is needed
// because the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestUploadQueue)
#include "tst_uploadqueue.moc"
