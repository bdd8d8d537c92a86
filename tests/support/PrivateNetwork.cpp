#include "PrivateNetwork.h"

#include <QCoreApplication>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>

#include <map>
#include <utility>

#include <unistd.h>

namespace
{
    const char* const kMarker = "QF_PRIVATE_NETWORK";
    // The marker's values: which namespace the child runs in.
    const char* const kRouted = "multicast";
    const char* const kUnrouted = "no-multicast";

    // Exit code of the namespace's set-up script when loopback could not be set up.
    constexpr int kSetupFailed = 77;

    QStringList UnshareArguments()
    {
        // Root may make the namespace directly; anyone else needs a user namespace too.
        return QStringList() << (geteuid() == 0 ? "-n" : "-rn");
    }

    // Whether unshare works here at all; asked once per process.
    QString NamespaceUnavailableReason()
    {
        static const QString s_reason = [] {
            QProcess l_probe;
            l_probe.start("unshare", UnshareArguments() << "--" << "sh" << "-c" << ":");
            if (!l_probe.waitForFinished(kPatientWaitMs))
                return QString("unshare did not run: %1").arg(l_probe.errorString());
            if (l_probe.exitStatus() != QProcess::NormalExit || l_probe.exitCode() != 0)
                return QString("cannot make a private network namespace: %1")
                    .arg(QString::fromLocal8Bit(l_probe.readAllStandardError()).trimmed());
            return QString();
        }();
        return s_reason;
    }
}

bool InPrivateNetwork()
{
    return qEnvironmentVariableIsSet(kMarker);
}

bool OnlyLoopbackUp(QString* o_why)
{
    for (const QNetworkInterface& l_interface : QNetworkInterface::allInterfaces())
    {
        QNetworkInterface::InterfaceFlags l_flags = l_interface.flags();
        if ((l_flags & QNetworkInterface::IsUp) && !(l_flags & QNetworkInterface::IsLoopBack))
        {
            *o_why = "refusing to run outside a private network namespace: interface " + l_interface.name() + " is up";
            return false;
        }
    }
    return true;
}

namespace
{
    // How long a child may take for all the rows of a function; far beyond what
    // they take on a busy machine, within the limit of the whole program.
    constexpr int kChildWaitMs = 240000;

    // What one child made of the rows of one function.
    struct ChildRun
    {
        bool unavailable = false;
        bool finished = false;
        int exitCode = -1;
        QString output;
    };

    // The child that runs i_cases (a function, or a function and row as QtTest takes
    // them on its command line) in a namespace with or without the multicast route;
    // started once for each.
    const ChildRun& ChildFor(const QString& i_cases, bool i_multicastRoute)
    {
        static std::map<std::pair<QString, bool>, ChildRun> s_runs;
        const auto l_key = std::make_pair(i_cases, i_multicastRoute);
        auto l_found = s_runs.find(l_key);
        if (l_found != s_runs.end())
            return l_found->second;

        ChildRun& l_run = s_runs[l_key];
        QString l_setup = "ip link set lo up && ip link set lo multicast on";
        if (i_multicastRoute)
            l_setup += " && ip route add 224.0.0.0/4 dev lo";
        QString l_script = QString("{ %1; } || exit %2\nexec \"$0\" \"$@\"").arg(l_setup).arg(kSetupFailed);

        QProcess l_child;
        QProcessEnvironment l_environment = QProcessEnvironment::systemEnvironment();
        l_environment.insert(kMarker, i_multicastRoute ? kRouted : kUnrouted);
        l_child.setProcessEnvironment(l_environment);
        l_child.setProcessChannelMode(QProcess::MergedChannels);
        l_child.start("unshare", UnshareArguments() << "--" << "sh" << "-c" << l_script
                                                    << QCoreApplication::applicationFilePath() << i_cases);
        l_run.finished = l_child.waitForFinished(kChildWaitMs);
        if (!l_run.finished)
        {
            l_child.kill();
            l_child.waitForFinished();
        }
        l_run.output = QString::fromLocal8Bit(l_child.readAll());
        if (l_run.finished && l_child.exitStatus() == QProcess::NormalExit)
            l_run.exitCode = l_child.exitCode();
        l_run.unavailable = l_run.exitCode == kSetupFailed;
        return l_run;
    }

    // The lines the child wrote for one row: its outcome line and what follows it up
    // to the next row's.
    QString RowLines(const QString& i_output, const QString& i_row, QString* o_outcome)
    {
        static const QRegularExpression s_outcome("^(PASS   |FAIL!  |SKIP   |XFAIL  |XPASS  |BPASS  |BFAIL  |BXPASS |BXFAIL ): ");
        QStringList l_lines;
        bool l_inRow = false;
        for (const QString& l_line : i_output.split('\n'))
        {
            const QRegularExpressionMatch l_match = s_outcome.match(l_line);
            if (l_match.hasMatch() || l_line.startsWith("Totals:"))
            {
                l_inRow = l_match.hasMatch() && l_line.mid(l_match.capturedLength()).startsWith(i_row);
                if (l_inRow && o_outcome->isEmpty())
                    *o_outcome = l_match.captured(1).trimmed();
                else if (l_inRow && l_match.captured(1).startsWith("FAIL"))
                    *o_outcome = "FAIL!";
            }
            if (l_inRow)
                l_lines << l_line;
        }
        return l_lines.join('\n');
    }
}

bool InPrivateNetworkWithRoute(bool i_multicastRoute)
{
    return qgetenv(kMarker) == (i_multicastRoute ? kRouted : kUnrouted);
}

PrivateNetworkRun RunCaseInPrivateNetwork(bool i_multicastRoute, bool i_rowsTogether)
{
    PrivateNetworkRun l_run;
    l_run.detail = NamespaceUnavailableReason();
    if (!l_run.detail.isEmpty())
    {
        l_run.outcome = PrivateNetworkRun::Unavailable;
        return l_run;
    }

    const QString l_function = QString::fromLatin1(QTest::currentTestFunction());
    QString l_case = l_function;
    if (QTest::currentDataTag())
        l_case += ":" + QString::fromLatin1(QTest::currentDataTag());
    const ChildRun& l_child = ChildFor(i_rowsTogether ? l_function : l_case, i_multicastRoute);
    if (l_child.unavailable)
    {
        l_run.outcome = PrivateNetworkRun::Unavailable;
        l_run.detail = "cannot set up loopback in the private network namespace: " + l_child.output.trimmed();
        return l_run;
    }
    // The row as QtTest names it in the child's output: "Class::function(tag)".
    const QString l_row = QString::fromLatin1(QTest::testObject()->metaObject()->className()) + "::"
                          + QString::fromLatin1(QTest::currentTestFunction()) + "("
                          + QString::fromLatin1(QTest::currentDataTag()) + ")";
    QString l_outcome;
    const QString l_lines = RowLines(l_child.output, l_row, &l_outcome);
    l_run.detail = "child run of " + l_case + ":\n" + (l_outcome.isEmpty() ? l_child.output : l_lines);
    // QtTest exits with the number of rows that failed; anything else (a sanitizer's
    // report at exit, a crash) fails every row the child ran.
    const int l_failedRows = int(l_child.output.count(QRegularExpression("^FAIL!  : ", QRegularExpression::MultilineOption)));
    if (!l_child.finished)
        l_run.detail += "\n(timed out)";
    else if (l_child.exitCode != l_failedRows)
        l_run.detail += "\nthe child ended with " + QString::number(l_child.exitCode) + ":\n" + l_child.output;
    else if (l_outcome == "PASS")
        l_run.outcome = PrivateNetworkRun::Passed;
    else if (l_outcome == "SKIP")
        l_run.outcome = PrivateNetworkRun::Skipped;
    return l_run;
}
