// The single-instance guard of the real program: a second start while an instance
// runs ends at once with 0; neither a normal exit nor a crash of the holder keeps
// later starts out.

#include "support/ClientNode.h"
#include "support/ServerDouble.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace
{
    // A start that is refused ends long before this.
    constexpr int REFUSED_START_MS = 15000;
}

class TestGuard : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    ServerDouble* mp_server = nullptr;

    // Every instance of this test is the same installation: the guard's key lives
    // under the temporary folder, which they must share.
    QString Profile() const { return m_root.path() + "/profile"; }

    QProcess* StartClient()
    {
        auto* lp_process = new QProcess(this);
        QProcessEnvironment l_environment = QProcessEnvironment::systemEnvironment();
        ClientNode::SetProfileEnvironment(l_environment, Profile());
        l_environment.insert("QUILLFEN_SERVER", mp_server->Address());
        lp_process->setProcessEnvironment(l_environment);
        lp_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        lp_process->start(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR") + "/quillfen-client");
        return lp_process;
    }

    // The instance is past the guard once it logs in.
    bool WaitUntilLoggedIn(int i_logins)
    {
        return mp_server->WaitForLogin(i_logins, 30000);
    }

    int ExitCodeOf(QProcess* ip_process, int i_timeoutMs)
    {
        if (!ip_process->waitForFinished(i_timeoutMs))
            return -1;
        return ip_process->exitStatus() == QProcess::NormalExit ? ip_process->exitCode() : -1;
    }

    void ExpectSecondStartRefused(QProcess* ip_holder)
    {
        const int l_sessions = mp_server->SessionCount();
        QProcess* lp_second = StartClient();
        QCOMPARE(ExitCodeOf(lp_second, REFUSED_START_MS), 0);
        QCOMPARE(ip_holder->state(), QProcess::Running);
        QCOMPARE(mp_server->SessionCount(), l_sessions);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        mp_server = new ServerDouble(this);
        QProcess l_seed;
        QProcessEnvironment l_environment = QProcessEnvironment::systemEnvironment();
        ClientNode::SetProfileEnvironment(l_environment, Profile());
        l_seed.setProcessEnvironment(l_environment);
        l_seed.start(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR") + "/tests/client_node",
                     ClientNode::Seed({"username=alice", "password=secret"}, "--write-seed"));
        QVERIFY(l_seed.waitForFinished(30000));
        QCOMPARE(l_seed.exitCode(), 0);
    }

    // One sequence, as the cases build on each other: a live holder, then a
    // crashed one, then one that ended normally.
    void guard()
    {
        QProcess* lp_first = StartClient();
        QVERIFY(WaitUntilLoggedIn(1));
        ExpectSecondStartRefused(lp_first);

        // A crash leaves the segment behind with nobody attached.
        ::kill(pid_t(lp_first->processId()), SIGKILL);
        QVERIFY(lp_first->waitForFinished(10000));
        QProcess* lp_afterCrash = StartClient();
        QVERIFY(WaitUntilLoggedIn(2));
        ExpectSecondStartRefused(lp_afterCrash);

        // Asked to end, the program closes its window and exits normally.
        ::kill(pid_t(lp_afterCrash->processId()), SIGTERM);
        QCOMPARE(ExitCodeOf(lp_afterCrash, 30000), 0);
        QProcess* lp_afterExit = StartClient();
        QVERIFY(WaitUntilLoggedIn(3));
        ExpectSecondStartRefused(lp_afterExit);
        ::kill(pid_t(lp_afterExit->processId()), SIGTERM);
        QCOMPARE(ExitCodeOf(lp_afterExit, 30000), 0);
    }
};

QTEST_GUILESS_MAIN(TestGuard)
#include "tst_guard.moc"
