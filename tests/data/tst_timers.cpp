/*
 * Tests the shared repeating timers and the delayed invoker. A TimerManager owns three repeating
 * QTimers and publishes itself through the global timerManager. A DelayedInvoker is published
 * through delayedInvoker; it runs a named slot on a target after a delay and keeps one child
 * QTimer for each pending call. The tests read that child list to see what is still pending.
 * Target records each slot it runs, both in counters and as a letter in m_log.
 */
#include <QtTest>

#include <QElapsedTimer>

#include "data/DelayedInvoker.h"
#include "data/TimerManager.h"
#include "support/Patience.h"
#include "support/TimerDue.h"

namespace
{
    // Timers of 20 s and more keep whole seconds: the time left on one may be off
    // by up to half a second either way.
    constexpr int kWholeSecondSlackMs = 1000;
}

class Target : public QObject
{
    Q_OBJECT
public:
    int m_sorts = 0;
    int m_others = 0;
    // When set, the next Sort clears it and asks the global invoker for one more Sort 10 ms later,
    // so the reinvoke case expects exactly two runs.
    bool m_reinvoke = false;
    // One letter per slot run, in run order: S for Sort, O for Other, and the digits for First,
    // Second and Third.
    QString m_log;
public slots:
    void Sort()
    {
        ++m_sorts;
        m_log += "S";
        if (m_reinvoke)
        {
            m_reinvoke = false;
            delayedInvoker->Invoke(this, SLOT(Sort()), 10);
        }
    }
    void Other() { ++m_others; m_log += "O"; }
    void First() { m_log += "1"; }
    void Second() { m_log += "2"; }
    void Third() { m_log += "3"; }
};

class TestTimers : public QObject
{
    Q_OBJECT
private slots:
    void sharedTimersRepeatWithTheirPeriods();
    void slotsOfOneTickRunInConnectionOrder();
    void invokeFoldsPendingRequestsKeepingTheFirstTime();
    void invokeCases_data();
    void invokeCases();
    void destroyedTargetDropsItsPendingCalls();
    void deletedInvokerMakesNoCall();
};

void TestTimers::sharedTimersRepeatWithTheirPeriods()
{
    // Started before the timers: each first tick is due at least a period after
    // this, however long the machine takes over the lines below.
    QElapsedTimer l_clock;
    l_clock.start();
    TimerManager l_timers;
    // Constructing a TimerManager must point the global timerManager at the new object.
    QCOMPARE(timerManager, &l_timers);
    QTimer* l_all[] = {&l_timers.m_everyHalfMinute, &l_timers.m_everyFiveMinutes, &l_timers.m_everyHour};
    // Expected intervals in ms, in the order of l_all: half a minute, five minutes and one hour.
    int l_periods[] = {30000, 300000, 3600000};
    for (int l_i = 0; l_i < 3; ++l_i)
    {
        QVERIFY(l_all[l_i]->isActive());
        QVERIFY(!l_all[l_i]->isSingleShot());
        QCOMPARE(l_all[l_i]->interval(), l_periods[l_i]);
        // No tick at start: the first comes a full period later.
        const qint64 l_due = DueBy(*l_all[l_i], l_clock);
        // For the half-minute timer, for instance, at least 29000 ms must remain after the start.
        QVERIFY2(l_due >= l_periods[l_i] - kWholeSecondSlackMs, qPrintable(QString("%1 ms after the start").arg(l_due)));
    }
}

void TestTimers::slotsOfOneTickRunInConnectionOrder()
{
    TimerManager l_timers;
    Target l_target;
    QObject::connect(&l_timers.m_everyHalfMinute, SIGNAL(timeout()), &l_target, SLOT(Third()));
    QObject::connect(&l_timers.m_everyHalfMinute, SIGNAL(timeout()), &l_target, SLOT(First()));
    QObject::connect(&l_timers.m_everyHalfMinute, SIGNAL(timeout()), &l_target, SLOT(Second()));
    // Restarting with a 1 ms interval makes the ticks come at once instead of after half a minute;
    // the connections stay in place.
    l_timers.m_everyHalfMinute.start(1);
    // Six letters are two full ticks, so the check sees the order repeat rather than trusting a
    // single tick.
    QTRY_VERIFY(l_target.m_log.size() >= 6);
    // Slots of one signal run in the order they were connected, not by name: Third, First, Second
    // on each tick.
    QVERIFY(l_target.m_log.startsWith("312312"));
}

void TestTimers::invokeFoldsPendingRequestsKeepingTheFirstTime()
{
    DelayedInvoker l_invoker;
    Target l_target;
    l_invoker.Invoke(&l_target, SLOT(Sort()), kHeldOpenMs);
    const QList<QTimer*> l_timers = l_invoker.findChildren<QTimer*>();
    // One pending call means exactly one child timer of the invoker.
    QCOMPARE(l_timers.size(), 1);
    QTimer* lp_pending = l_timers.first();
    // Far enough into the delay that a restart would show beyond the rounding.
    const int l_leftAtMost = kHeldOpenMs - kWholeSecondSlackMs - 500;
    // Polls the live timer until its remaining time is at or under the threshold, giving up after
    // kPatientWaitMs.
    QVERIFY(QTest::qWaitFor([&] { return lp_pending->remainingTime() <= l_leftAtMost; }, kPatientWaitMs));
    l_invoker.Invoke(&l_target, SLOT(Sort()), kHeldOpenMs);
    l_invoker.Invoke(&l_target, SLOT(Sort()), kHeldOpenMs);
    // The same target and slot fold into the pending call, so no new timer appears.
    QCOMPARE(l_invoker.findChildren<QTimer*>(), l_timers);
    // The later requests did not restart the pending call's time.
    QVERIFY2(lp_pending->remainingTime() <= l_leftAtMost, qPrintable(QString("%1 ms left").arg(lp_pending->remainingTime())));
    QCOMPARE(l_target.m_sorts, 0);

    // The delay ends now: one call for the three requests, and nothing is left.
    lp_pending->start(0);
    QTRY_COMPARE_WITH_TIMEOUT(l_target.m_sorts, 1, kPatientWaitMs);
    // Once the call is made, its timer leaves the invoker's children.
    QTRY_VERIFY_WITH_TIMEOUT(l_invoker.findChildren<QTimer*>().isEmpty(), kPatientWaitMs);
    // The extra wait would expose a second call coming from the folded requests.
    QTest::qWait(50);
    QCOMPARE(l_target.m_sorts, 1);
}

void TestTimers::invokeCases_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("sorts");
    QTest::addColumn<int>("others");
    QTest::newRow("one slot of two objects") << "twoObjects" << 2 << 0;
    QTest::newRow("two slots of one object") << "twoSlots" << 1 << 1;
    // The Invoke made from inside the running Sort is a fresh request; it is not folded into the
    // call that is running.
    QTest::newRow("invoke again from the slot") << "reinvoke" << 2 << 0;
    // The unknown slot logs Qt's warning and makes no call, yet its timer is still removed.
    QTest::newRow("unknown slot") << "unknownSlot" << 0 << 0;
    QTest::newRow("bare slot name") << "bareName" << 1 << 0;
    // Sort() given bare and given through SLOT, which puts Qt's method-type code in front, name
    // the same slot and fold into one call.
    QTest::newRow("bare and coded name fold") << "bareAndCoded" << 1 << 0;
}

void TestTimers::invokeCases()
{
    QFETCH(QString, scenario);
    QFETCH(int, sorts);
    QFETCH(int, others);
    DelayedInvoker l_invoker;
    Target l_a, l_b;
    if (scenario == "twoObjects")
    {
        // Different objects with the same slot are separate pending calls.
        l_invoker.Invoke(&l_a, SLOT(Sort()), 10);
        l_invoker.Invoke(&l_b, SLOT(Sort()), 10);
    }
    else if (scenario == "twoSlots")
    {
        l_invoker.Invoke(&l_a, SLOT(Sort()), 10);
        l_invoker.Invoke(&l_a, SLOT(Other()), 10);
    }
    else if (scenario == "reinvoke")
    {
        l_a.m_reinvoke = true;
        l_invoker.Invoke(&l_a, SLOT(Sort()), 10);
    }
    else if (scenario == "bareName")
        l_invoker.Invoke(&l_a, "Sort()", 10);
    else if (scenario == "bareAndCoded")
    {
        l_invoker.Invoke(&l_a, "Sort()", 10);
        l_invoker.Invoke(&l_a, SLOT(Sort()), 10);
    }
    else if (scenario == "unknownSlot")
    {
        // Without this, the expected warning would fail the test.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No such slot"));
        l_invoker.Invoke(&l_a, SLOT(Missing()), 10);
    }
    QTRY_COMPARE(l_a.m_sorts + l_b.m_sorts, sorts);
    QTRY_COMPARE(l_a.m_others, others);
    // Waiting for the children to empty first means the final count also catches a call that comes
    // late.
    QTRY_VERIFY(l_invoker.findChildren<QTimer*>().isEmpty());
    QCOMPARE(l_a.m_sorts + l_b.m_sorts, sorts);
}

void TestTimers::destroyedTargetDropsItsPendingCalls()
{
    DelayedInvoker l_invoker;
    Target* lp_target = new Target;
    l_invoker.Invoke(lp_target, SLOT(Sort()), 0);
    // A delay of 0 still waits for the event loop.
    QCOMPARE(lp_target->m_sorts, 0);
    // Deleting the target while its call is pending must remove that call's timer instead of
    // running Sort on a freed object.
    delete lp_target;
    QTRY_VERIFY(l_invoker.findChildren<QTimer*>().isEmpty());

    Target l_next;
    // The invoker still schedules calls after it has dropped one for a destroyed target.
    l_invoker.Invoke(&l_next, SLOT(Sort()), 0);
    QCOMPARE(l_next.m_sorts, 0);
    QTRY_COMPARE(l_next.m_sorts, 1);
}

void TestTimers::deletedInvokerMakesNoCall()
{
    Target l_target;
    DelayedInvoker* lp_invoker = new DelayedInvoker;
    // The constructor publishes the new invoker through the global delayedInvoker, and the
    // destructor resets it to null.
    QCOMPARE(delayedInvoker, lp_invoker);
    lp_invoker->Invoke(&l_target, SLOT(Sort()), 0);
    // The pending 0 ms call goes with the invoker: after the wait, Sort has not run.
    delete lp_invoker;
    QCOMPARE(delayedInvoker, static_cast<DelayedInvoker*>(nullptr));
    QTest::qWait(50);
    QCOMPARE(l_target.m_sorts, 0);
}

QTEST_GUILESS_MAIN(TestTimers)
#include "tst_timers.moc"
