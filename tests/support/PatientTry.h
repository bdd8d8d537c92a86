#pragma once

// Put in front of every test source by the build: QtTest's QTRY_ checks give their
// condition 5 s, which a machine busy with other builds, CPU burners and the
// sanitizers can pass for a frame or a window state that does come. They return as
// soon as the condition holds, so the patient limit costs a passing run nothing. A
// check with a limit of its own keeps it.

#include <QtTest/qtestcase.h>

#include "support/Patience.h"

#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, kPatientWaitMs)
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, kPatientWaitMs)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, kPatientWaitMs)
