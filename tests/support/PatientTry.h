#pragma once

// Put in front of every test source by the build: QtTest's QTRY_ checks give their
// condition 5 s, which a machine busy with other builds, CPU burners and the
// sanitizers can pass for a frame or a window state that does come. They return as
// soon as the condition holds, so the patient limit costs a passing run nothing. A
// check with a limit of its own keeps it.
//
// Every QTRY_ check also fails once, at its limit, by the clock: QtTest's own loop
// counts the steps it asked to wait (a busy machine stretches each) and, on
// failure, goes on for twice the limit to say whether the condition came late, so
// a failing patient check took three times its minute and cut off the rest of its
// program. The check that follows the wait reports the condition as it stands.

#include <QtCore/QDeadlineTimer>

#include <algorithm>
#include <QtTest/qtestcase.h>

#include "support/Patience.h"

#undef QTRY_IMPL
#define QTRY_IMPL(expr, timeout)                                                                                       \
    {                                                                                                                  \
        const QDeadlineTimer qt_try_deadline(timeout);                                                                 \
        while (!(QTest::runningTest() && QTest::currentTestFailed()) && !(expr) && !qt_try_deadline.hasExpired())       \
            QTest::qWait(int(std::clamp<qint64>(qt_try_deadline.remainingTime(), 1, 50)));                               \
    }

#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, kPatientWaitMs)
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, kPatientWaitMs)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, kPatientWaitMs)
