#pragma once

#include <QByteArray>
#include <QString>

// Runs this test binary again in a child process with the environment variable
// QF_ASSERT_CASE set to i_case; the test's main must call RunAssertionCase() first,
// which runs the case registered under that name (expected to stop the program).
// Returns the child's standard error, and whether it stopped abnormally.
struct AssertionResult
{
    bool crashed = false;
    QByteArray standardError;
};

AssertionResult RunAssertionCaseInChild(const QString& i_case);

// Registers a case that a child process runs: the function is expected to stop the
// program through an assertion.
void RegisterAssertionCase(const QString& i_case, void (*ip_function)());

// Call at the start of main: in a child, runs the selected case and exits.
void RunAssertionCaseIfChild();

// Registers an assertion case at static-initialisation time:
//   QF_ASSERTION_CASE(typeTwice) { d.NewType("x"); d.NewType("x"); }
#define QF_ASSERTION_CASE(name) \
    static void name(); \
    static const bool name##_registered = (RegisterAssertionCase(#name, &name), true); \
    static void name()

// A QtTest main (no GUI) that first lets a child process run its assertion case.
#define QF_TEST_MAIN_WITH_ASSERTIONS(TestObject) \
    int main(int argc, char* argv[]) \
    { \
        RunAssertionCaseIfChild(); \
        QCoreApplication l_app(argc, argv); \
        TestObject l_test; \
        QTEST_SET_MAIN_SOURCE_PATH \
        return QTest::qExec(&l_test, argc, argv); \
    }
