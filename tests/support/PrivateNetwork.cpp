#include "PrivateNetwork.h"

#include <QCoreApplication>
#include <QNetworkInterface>
#include <QProcess>

#include <unistd.h>

namespace
{
    const char* const kMarker = "QF_PRIVATE_NETWORK";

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
            if (!l_probe.waitForFinished(30000))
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

PrivateNetworkRun RunCaseInPrivateNetwork(bool i_multicastRoute)
{
    PrivateNetworkRun l_run;
    l_run.detail = NamespaceUnavailableReason();
    if (!l_run.detail.isEmpty())
    {
        l_run.outcome = PrivateNetworkRun::Unavailable;
        return l_run;
    }

    QString l_case = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        l_case += ":" + QString::fromLatin1(QTest::currentDataTag());

    QString l_setup = "ip link set lo up && ip link set lo multicast on";
    if (i_multicastRoute)
        l_setup += " && ip route add 224.0.0.0/4 dev lo";
    QString l_script = QString("{ %1; } || exit %2\nexec \"$0\" \"$@\"").arg(l_setup).arg(kSetupFailed);

    QProcess l_child;
    QProcessEnvironment l_environment = QProcessEnvironment::systemEnvironment();
    l_environment.insert(kMarker, "1");
    l_child.setProcessEnvironment(l_environment);
    l_child.setProcessChannelMode(QProcess::MergedChannels);
    l_child.start("unshare", UnshareArguments() << "--" << "sh" << "-c" << l_script
                                                << QCoreApplication::applicationFilePath() << l_case);
    bool l_finished = l_child.waitForFinished(120000);
    if (!l_finished)
    {
        l_child.kill();
        l_child.waitForFinished();
    }
    QString l_output = QString::fromLocal8Bit(l_child.readAll());
    l_run.detail = "child run of " + l_case + ":\n" + l_output;
    if (!l_finished)
        l_run.detail += "\n(timed out)";
    else if (l_child.exitStatus() == QProcess::NormalExit && l_child.exitCode() == kSetupFailed)
    {
        l_run.outcome = PrivateNetworkRun::Unavailable;
        l_run.detail = "cannot set up loopback in the private network namespace: " + l_output.trimmed();
    }
    else if (l_child.exitStatus() == QProcess::NormalExit && l_child.exitCode() == 0)
        l_run.outcome = l_output.contains("SKIP   :") ? PrivateNetworkRun::Skipped : PrivateNetworkRun::Passed;
    return l_run;
}
