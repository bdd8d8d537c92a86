/*
 * Runs a failing QF_ASSERT in a child process and checks that it stops that process, after writing
 * the failed expression, the file's base name and the line of the assertion to standard error.
 */
#include <QtTest>

#include "support/AssertionProbe.h"
#include "data/Assert.h"

QF_ASSERTION_CASE(failingExpression)
{
    int l_size = 2;
    QF_ASSERT(l_size == 1);
}

class TestAssert : public QObject
{
    Q_OBJECT
private slots:
    void reportsExpressionFileAndLineThenStops()
    {
        AssertionResult l_result = RunAssertionCaseInChild("failingExpression");
        QVERIFY(l_result.crashed);
        QVERIFY2(l_result.standardError.contains("l_size == 1"), l_result.standardError);
        QVERIFY2(l_result.standardError.contains("file tst_assert,"), l_result.standardError);
        // The expected line is the one where QF_ASSERT stands in this file, so adding or removing
        // lines above it changes this check.
        QVERIFY2(l_result.standardError.contains("line 9"), l_result.standardError);
        QVERIFY(!l_result.standardError.contains("assertion case returned"));
    }
};

QF_TEST_MAIN_WITH_ASSERTIONS(TestAssert)
#include "tst_assert.moc"
