// The count of held descriptors follows each owner to its end, however it ends:
// closed early and deleted later, held twice, or handed to another thread and
// deleted there.

#include "platform/HeldDescriptors.h"

#include <QPointer>
#include <QScopeGuard>
#include <QThread>
#include <QtTest>

#include <atomic>

using platform::HeldDescriptors;

class TestHeldDescriptors : public QObject
{
    Q_OBJECT

private slots:
    // Steps on one owner and the count after each: "hold", "release", "delete", or
    // "delete elsewhere" (moved to a running thread and deleted there).
    void followsOwner_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("counts");

        QTest::newRow("deleted") << QStringList{"hold", "delete"} << QList<int>{1, 0};
        QTest::newRow("released, then deleted") << QStringList{"hold", "release", "delete"} << QList<int>{1, 0, 0};
        QTest::newRow("released twice") << QStringList{"hold", "release", "release", "delete"} << QList<int>{1, 0, 0, 0};
        QTest::newRow("held twice counts once") << QStringList{"hold", "hold", "delete"} << QList<int>{1, 1, 0};
        QTest::newRow("released without a hold") << QStringList{"release", "delete"} << QList<int>{0, 0};
        QTest::newRow("deleted on the thread it went to") << QStringList{"hold", "delete elsewhere"} << QList<int>{1, 0};
        QTest::newRow("released, then deleted elsewhere") << QStringList{"hold", "release", "delete elsewhere"}
                                                          << QList<int>{1, 0, 0};
    }

    void followsOwner()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, counts);

        const int l_before = HeldDescriptors::Count();
        QPointer<QObject> l_owner = new QObject;
        QThread l_thread;
        // Stopped however the row ends: a running thread may not be destroyed.
        const auto l_stopper = qScopeGuard([&l_thread] {
            l_thread.quit();
            l_thread.wait();
        });
        for (qsizetype l_step = 0; l_step < steps.size(); ++l_step)
        {
            const QString& l_what = steps[l_step];
            if (l_what == "hold")
                HeldDescriptors::Hold(l_owner);
            else if (l_what == "release")
                HeldDescriptors::Release(l_owner);
            else if (l_what == "delete")
                delete l_owner.data();
            else
            {
                std::atomic<QThread*> l_deletedOn{nullptr};
                connect(l_owner, &QObject::destroyed, l_owner, [&l_deletedOn] { l_deletedOn = QThread::currentThread(); },
                        Qt::DirectConnection);
                l_thread.start();
                l_owner->moveToThread(&l_thread);
                l_owner->deleteLater();
                QVERIFY(QTest::qWaitFor([&] { return l_deletedOn != nullptr; }, kPatientWaitMs));
                QCOMPARE(l_deletedOn.load(), &l_thread);
                // destroyed comes before the owner's children go, the mark among
                // them: the count is read once the thread has left that deletion.
                l_thread.quit();
                QVERIFY(l_thread.wait(kPatientWaitMs));
            }
            QCOMPARE(HeldDescriptors::Count() - l_before, counts[l_step]);
        }
    }
};

QTEST_GUILESS_MAIN(TestHeldDescriptors)
#include "tst_helddescriptors.moc"
