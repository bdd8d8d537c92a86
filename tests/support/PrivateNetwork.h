#pragma once

#include <QString>
#include <QtTest>

// Runs a test case again in a child process inside a private network namespace of
// its own (unshare -n as root, else unshare -rn), with loopback up and able to
// carry multicast. Cases that take part in multicast must run only there, so that
// nothing they send can leave the machine or reach another test.
struct PrivateNetworkRun
{
    enum Outcome
    {
        Passed,
        Failed,
        Skipped,     // the child skipped the case
        Unavailable, // no namespace could be made
    };
    Outcome outcome = Failed;
    QString detail; // the child's output, or why no namespace could be made
};

// True in the child that RunCaseInPrivateNetwork started.
bool InPrivateNetwork();

// In the child: whether its namespace is the one a row wants (with or without the
// multicast route); a row that wants the other runs in the other child.
bool InPrivateNetworkWithRoute(bool i_multicastRoute);

// In the child: false (and why) when an interface other than loopback is up, so
// that a case started by hand outside a namespace refuses to send anything.
bool OnlyLoopbackUp(QString* o_why);

// The outcome of the current test function and data row in the child. With
// i_multicastRoute the namespace routes 224.0.0.0/4 over loopback; without it
// multicast has no route. With i_rowsTogether one child, started at the function's
// first row that wants this namespace, runs every row of the function that wants it
// (a process start costs more than a row on a busy machine); rows that share a child
// must not depend on what a process does once.
PrivateNetworkRun RunCaseInPrivateNetwork(bool i_multicastRoute, bool i_rowsTogether);

// At the start of a test function: outside the namespace, runs this case in the
// child, reports its outcome and returns; inside, carries on with the case.
#define QF_RUN_IN_PRIVATE_NETWORK(multicastRoute) QF_RUN_IN_PRIVATE_NETWORK_ROWS(multicastRoute, false)
// The same with all rows of the function that want one namespace run in one child.
#define QF_RUN_ROWS_TOGETHER_IN_PRIVATE_NETWORK(multicastRoute) QF_RUN_IN_PRIVATE_NETWORK_ROWS(multicastRoute, true)

#define QF_RUN_IN_PRIVATE_NETWORK_ROWS(multicastRoute, rowsTogether) \
    do \
    { \
        if (!InPrivateNetwork()) \
        { \
            PrivateNetworkRun l_run = RunCaseInPrivateNetwork(multicastRoute, rowsTogether); \
            if (l_run.outcome == PrivateNetworkRun::Unavailable || l_run.outcome == PrivateNetworkRun::Skipped) \
                QSKIP(qPrintable(l_run.detail)); \
            QVERIFY2(l_run.outcome == PrivateNetworkRun::Passed, qPrintable(l_run.detail)); \
            return; \
        } \
        if (!InPrivateNetworkWithRoute(multicastRoute)) \
            QSKIP("runs in the child of the other namespace"); \
        QString l_why; \
        if (!OnlyLoopbackUp(&l_why)) \
            QFAIL(qPrintable(l_why)); \
    } while (false)
