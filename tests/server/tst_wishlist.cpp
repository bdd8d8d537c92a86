// The wish-list searcher over loopback against the server double, logged in: which
// entry each tick searches and in what order, what it logs, and how the period that
// the server sends drives the timer.

#include <QtTest>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "data/DataSaver.h"
#include "data/Log.h"
#include "data/TimerManager.h"
#include "peer/PeerMessagingTypes.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "server/WishListSearcher.h"
#include "support/Patience.h"
#include "support/ServerDouble.h"
#include "support/ServerScene.h"
#include "support/TimerDue.h"
#include "support/Wire.h"

#include <climits>
#include <memory>

Q_DECLARE_METATYPE(QList<QByteArray>)

namespace
{
    const QString kArea = "Wish List";
    // Periods this long run on whole seconds: a deadline may lie up to half a
    // second either side of one period after its start. Two starts this far
    // apart give deadlines that cannot overlap.
    constexpr int kRestartGapMs = 2000;
    // How much later the second deadline must lie: far past what two readings of
    // one deadline can differ by, far short of the gap.
    constexpr int kRestartMarginMs = kRestartGapMs / 2;

    QString Latin1(const QByteArray& i_bytes)
    {
        return QString::fromLatin1(i_bytes);
    }

    std::string Std(const QByteArray& i_bytes)
    {
        return std::string(i_bytes.constData(), std::size_t(i_bytes.size()));
    }

    // Lines of the "Wish List" area without their time stamp.
    struct Capture : LogSink
    {
        QStringList m_lines;
        void ShowLogLine(const QString& i_log, const QString& i_line) override
        {
            if (i_log == kArea)
                m_lines << i_line.mid(i_line.indexOf("] ") + 2);
        }
    };

    struct Scene
    {
        DataSaver m_saver;
        ServerDouble m_double;
        std::unique_ptr<Server> mp_server;
        std::unique_ptr<WishListSearcher> mp_searcher;

        Scene()
        {
            m_double.ExportAddress();
            mp_server = std::make_unique<Server>();
            mp_searcher = std::make_unique<WishListSearcher>();
        }

        ~Scene()
        {
            mp_searcher.reset();
            mp_server.reset();
        }

        bool LogIn()
        {
            mp_server->Connect();
            return QTest::qWaitFor([&] { return mp_server->IsConnected(); }, kPatientWaitMs);
        }

        // The texts of every wish-list search the double has received, once
        // everything written so far has arrived.
        QList<QByteArray> Searches()
        {
            if (!ServerScene::Flush(*mp_server, m_double))
                return {"<flush lost>"};
            QList<QByteArray> l_texts;
            for (const WireFrame& l_frame : m_double.FramesWithCode(ServerCode::WishListSearch))
            {
                WireReader l_reader = l_frame.Reader();
                l_reader.UInt32(); // the token
                QByteArray l_text = l_reader.String();
                l_texts << (l_reader.Ok() && l_reader.AtEnd() ? l_text : "<malformed>");
            }
            // Nothing may go out as an ordinary search instead.
            if (!m_double.FramesWithCode(ServerCode::FileSearch).isEmpty())
                l_texts << "<plain search>";
            return l_texts;
        }
    };

    // An entry; "-" in front marks it disabled.
    void AddEntry(const QByteArray& i_spec)
    {
        const bool l_disabled = i_spec.startsWith('-');
        ItemPtr l_entry = d.GetType("wish_list_item")->GetItem(Std(l_disabled ? i_spec.mid(1) : i_spec));
        if (!l_disabled)
            l_entry.NewItem("wish_list_item_enabled");
    }

    QString Index()
    {
        return QString::fromStdString(GetRunTimeValue("wish_list_search_index"));
    }
}

class TestWishList : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TimerManager> mp_timers;
    QTemporaryDir m_logDir;
    Capture m_capture;
    std::unique_ptr<Scene> mp_scene;

    WishListSearcher& W() { return *mp_scene->mp_searcher; }
    const QTimer& T() { return mp_scene->mp_searcher->GetSearchTimer(); }

private slots:
    void initTestCase()
    {
        mp_timers = ServerScene::StoppedTimers();
        ServerScene::DeclareTypes(true);
        SetLogFolder(m_logDir.path() + "/absent");
        SetLogSink(&m_capture);
    }

    void cleanupTestCase()
    {
        SetLogSink(nullptr);
        mp_timers.reset();
    }

    void init()
    {
        for (const char* lp_type : {"wish_list_item", "search_request"})
            for (Item* lp_item : d.GetType(lp_type)->GetItems())
                ItemPtr(lp_item).Remove();
        ServerScene::SetLoginSettings();
        mp_scene = std::make_unique<Scene>();
        QVERIFY(mp_scene->m_double.IsListening());
        QVERIFY(mp_scene->LogIn());
        m_capture.m_lines.clear();
    }

    void cleanup() { mp_scene.reset(); }

    // Ticks straight into the slot: the entries searched, in order, the index left
    // behind and one log line per search.
    void ticks_data()
    {
        QTest::addColumn<QList<QByteArray>>("entries");
        QTest::addColumn<QString>("startIndex"); // empty: as the searcher left it
        QTest::addColumn<int>("ticks");
        QTest::addColumn<QList<QByteArray>>("searches");
        QTest::addColumn<QString>("endIndex");

        using L = QList<QByteArray>;
        QTest::newRow("sorted, wraps to the first") << L{"b", "a", "c"} << "" << 4 << L{"a", "b", "c", "a"} << "1";
        QTest::newRow("byte order: upper case first") << L{"apple", "Yellow"} << "" << 2 << L{"Yellow", "apple"} << "0";
        QTest::newRow("stored index beyond the count") << L{"a", "b"} << "5" << 2 << L{"b", "a"} << "1";
        QTest::newRow("stored index at the count") << L{"a", "b"} << "2" << 1 << L{"a"} << "0";
        QTest::newRow("negative index: the first") << L{"a", "b"} << "-3" << 1 << L{"a"} << "0";
        // Read as every stored number is: never an assertion.
        QTest::newRow("index that is no number: the first") << L{"a", "b"} << "next" << 1 << L{"a"} << "1";
        QTest::newRow("index with text after it") << L{"a", "b", "c"} << "1st" << 1 << L{"b"} << "2";
        QTest::newRow("disabled entry neither searched nor counted")
            << L{"a", "-b", "c"} << "" << 3 << L{"a", "c", "a"} << "1";
        QTest::newRow("one entry") << L{"only"} << "" << 2 << L{"only", "only"} << "0";
        QTest::newRow("no enabled entry: index stays") << L{"-a", "-b"} << "1" << 3 << L{} << "1";
        QTest::newRow("no entry at all") << L{} << "" << 2 << L{} << "0";
        QTest::newRow("8-bit text goes out as its bytes") << L{"caf\xe9 del mar"} << "" << 1 << L{"caf\xe9 del mar"} << "0";
    }

    void ticks()
    {
        QFETCH(QList<QByteArray>, entries);
        QFETCH(QString, startIndex);
        QFETCH(int, ticks);
        QFETCH(QList<QByteArray>, searches);
        QFETCH(QString, endIndex);

        for (const QByteArray& l_entry : entries)
            AddEntry(l_entry);
        if (!startIndex.isEmpty())
            SetRunTimeValue("wish_list_search_index", startIndex.toStdString());

        for (int l_tick = 0; l_tick < ticks; ++l_tick)
            W().OnSearchTimerTimeout();

        QCOMPARE(mp_scene->Searches(), searches);
        QCOMPARE(Index(), endIndex);
        QStringList l_lines;
        for (const QByteArray& l_search : searches)
            l_lines << "Sent wish list search: " + Latin1(l_search);
        QCOMPARE(m_capture.m_lines, l_lines);
        // Each search is recorded like any other, marked as a wish-list search.
        int l_recorded = 0;
        for (Item* lp_request : d.GetType("search_request")->GetItems())
            if (ItemPtr(lp_request).IsConnected("wishlist_search"))
                ++l_recorded;
        QCOMPARE(l_recorded, int(searches.size()));
    }

    // A searcher starts at the first entry whatever an earlier one left behind, and
    // searches nothing until the server has sent a period.
    void idleUntilPeriod()
    {
        AddEntry("a");
        AddEntry("b");
        SetRunTimeValue("wish_list_search_index", "1");
        mp_scene->mp_searcher.reset();
        mp_scene->mp_searcher = std::make_unique<WishListSearcher>();
        QCOMPARE(wishListSearcher, mp_scene->mp_searcher.get());
        QCOMPARE(Index(), QString("0"));
        QVERIFY(!T().isActive());
        QTest::qWait(200);
        QCOMPARE(mp_scene->Searches(), QList<QByteArray>());
        QVERIFY(m_capture.m_lines.isEmpty());
    }

    // The period the server sends, as the signal of the connection brings it: what
    // is logged and stored, and what the timer runs at. The product is taken in 64
    // bits (no wrap), capped at what the timer takes, and 0 never starts it.
    void period_data()
    {
        QTest::addColumn<uint>("seconds");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<int>("interval"); // 0: stopped

        QTest::newRow("720 s") << 720u << "720000" << 720000;
        QTest::newRow("1 s") << 1u << "1000" << 1000;
        QTest::newRow("0: stopped") << 0u << "0" << 0;
        QTest::newRow("largest exact") << 2147483u << "2147483000" << 2147483000;
        QTest::newRow("over INT_MAX ms: capped") << 2147484u << "2147484000" << INT_MAX;
        QTest::newRow("over 32 bits: capped, no wrap") << 4294968u << "4294968000" << INT_MAX;
        QTest::newRow("largest period") << UINT_MAX << "4294967295000" << INT_MAX;
    }

    void period()
    {
        QFETCH(uint, seconds);
        QFETCH(QString, logged);
        QFETCH(int, interval);

        AddEntry("a");
        // A running timer first, so that 0 has to stop it.
        emit mp_scene->mp_server->WishListWait(5);
        m_capture.m_lines.clear();

        emit mp_scene->mp_server->WishListWait(seconds);

        QCOMPARE(m_capture.m_lines, QStringList{"Wish list wait period set to " + logged + " milliseconds"});
        QCOMPARE(QString::fromStdString(GetRunTimeValue("wish_list_wait")), QString::number(seconds));
        QCOMPARE(T().isActive(), interval != 0);
        if (interval != 0)
        {
            QCOMPARE(T().interval(), interval);
            QVERIFY(!T().isSingleShot());
        }
        // Whatever the period, nothing is searched at once.
        QCOMPARE(mp_scene->Searches(), QList<QByteArray>());
    }

    // The first search comes one full period after the period arrives, and then one
    // per period, in order.
    void searchesFollowTheTimer()
    {
        AddEntry("b");
        AddEntry("a");
        QElapsedTimer l_clock;
        l_clock.start();
        emit mp_scene->mp_server->WishListWait(1);
        QVERIFY(mp_scene->m_double.WaitForFrameCount(ServerCode::WishListSearch, 1));
        // A coarse timer may fire up to 5% early.
        QVERIFY2(l_clock.elapsed() >= 900, qPrintable(QString::number(l_clock.elapsed())));
        QVERIFY(mp_scene->m_double.WaitForFrameCount(ServerCode::WishListSearch, 2));
        QVERIFY(l_clock.elapsed() >= 1800);
        QCOMPARE(mp_scene->Searches().mid(0, 2), (QList<QByteArray>{"a", "b"}));
    }

    // A second period message starts the count again: the search that the first
    // period would have brought does not come. The period is far longer than the
    // test, so only the deadlines are compared: the one after the second message
    // lies later than the first one could, by more than a reading's rounding.
    void secondPeriodRestarts()
    {
        AddEntry("a");
        QElapsedTimer l_clock;
        l_clock.start();
        emit mp_scene->mp_server->WishListWait(kHeldOpenSeconds);
        const qint64 l_firstDueBy = DueBy(T(), l_clock);
        const qint64 l_restartAt = l_clock.elapsed() + kRestartGapMs;
        QVERIFY(QTest::qWaitFor([&] { return l_clock.elapsed() >= l_restartAt; }, kPatientWaitMs));
        emit mp_scene->mp_server->WishListWait(kHeldOpenSeconds);
        // A reading that a stall stretched is only too early: a later one holds.
        qint64 l_secondDueFrom = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] { return (l_secondDueFrom = DueFrom(T(), l_clock)) > l_firstDueBy + kRestartMarginMs; }, kPatientWaitMs),
                 qPrintable(QString("first due by %1 ms, second from %2 ms").arg(l_firstDueBy).arg(l_secondDueFrom)));
        QCOMPARE(mp_scene->Searches(), QList<QByteArray>());
    }
};

QTEST_GUILESS_MAIN(TestWishList)
#include "tst_wishlist.moc"
