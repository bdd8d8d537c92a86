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

// In the child: false (and why) when an interface other than loopback is up, so
// that a case started by hand outside a namespace refuses to send anything.
bool OnlyLoopbackUp(QString* o_why);

// Runs the current test function and data row in the child. With i_multicastRoute
// the namespace routes 224.0.0.0/4 over loopback; without it multicast has no route.
PrivateNetworkRun RunCaseInPrivateNetwork(bool i_multicastRoute);

// At the start of a test function: outside the namespace, runs this case in the
// child, reports its outcome and returns; inside, carries on with the case.
#define QF_RUN_IN_PRIVATE_NETWORK(multicastRoute) \
    do \
    { \
        if (!InPrivateNetwork()) \
        { \
            PrivateNetworkRun l_run = RunCaseInPrivateNetwork(multicastRoute); \
            if (l_run.outcome == PrivateNetworkRun::Unavailable || l_run.outcome == PrivateNetworkRun::Skipped) \
                QSKIP(qPrintable(l_run.detail)); \
            QVERIFY2(l_run.outcome == PrivateNetworkRun::Passed, qPrintable(l_run.detail)); \
            return; \
        } \
        QString l_why; \
        if (!OnlyLoopbackUp(&l_why)) \
            QFAIL(qPrintable(l_why)); \
    } while (false)
