// The single-instance guard of the real program: a second start of the same user
// while an instance runs ends at once with 0, in silence, whatever its temporary
// folder; another user, a segment that is not ours at our key, a normal exit or a
// crash of the holder keep nobody out; a guard that cannot be set up fails the
// start, and says why.

#include "support/ClientNode.h"
#include "support/ServerDouble.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <csignal>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    // A start that is refused ends long before this.
    constexpr int REFUSED_START_MS = kPatientWaitMs;
    constexpr int LOGIN_MS = kPatientWaitMs;
    constexpr int EXIT_MS = kPatientWaitMs;
    // A box that holds the process stays longer than this; a start that shows none
    // ends within it on all but a very slow machine, which can only miss the fault.
    constexpr int BOX_HOLDS_MS = 500;

    // The other user of the machine: nobody, as setpriv makes it.
    constexpr uid_t OTHER_UID = 65534;
    const QStringList AS_OTHER_USER = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};

    // The sanitizers' settings, which may name files (suppression lists) that the
    // program reads at its start.
    const QStringList SANITIZER_OPTIONS = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"};
    constexpr QFile::Permissions READABLE_BY_ALL = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    constexpr QFile::Permissions OPEN_TO_ALL = READABLE_BY_ALL | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

    QString ClientProgram()
    {
        return qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR") + "/quillfen-client";
    }

    // The program's copy that the other user runs.
    QString OtherUserProgram(const QString& i_folder)
    {
        return i_folder + "/" + QFileInfo(ClientProgram()).fileName();
    }

    // Where the client keys its segment: a file beside its data file.
    QString KeyFile(const QString& i_profile)
    {
        return i_profile + "/data/quillfen-client/quillfen_qt_shared_memory";
    }

    // The second start run through a mount namespace of its own, where the folder
    // (the first argument after this prefix) is bound read-only over itself.
    const QStringList READ_ONLY_MOUNT = {"unshare", "-m", "sh", "-c",
                                         "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
                                         "sh"};

    // Without root and a mapped uid for nobody (as under `unshare -r`), no second
    // user can be played in this namespace.
    bool CanActAsOtherUser()
    {
        if (::geteuid() != 0)
            return false;
        QProcess l_probe;
        l_probe.start("setpriv", AS_OTHER_USER + QStringList{"true"});
        return l_probe.waitForFinished(kPatientWaitMs) && l_probe.exitStatus() == QProcess::NormalExit && l_probe.exitCode() == 0;
    }

    // How a process ended that should have lived on: its exit code, or its crash,
    // and what it said.
    QString HowItEnded(QProcess* ip_process)
    {
        const QString l_end = ip_process->exitStatus() == QProcess::NormalExit
                                  ? QString("exit code %1").arg(ip_process->exitCode())
                                  : QString("crash (%1)").arg(ip_process->errorString());
        return "it ended with " + l_end + "; standard error:\n" + QString::fromLocal8Bit(ip_process->readAllStandardError());
    }

    // Whether the process has a handler of its own for i_signal: once the client
    // listens for the session's end, a SIGTERM is a request, no longer a kill.
    bool Catches(qint64 i_processId, int i_signal)
    {
        QFile l_status(QString("/proc/%1/status").arg(i_processId));
        if (!l_status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& l_line : l_status.readAll().split('\n'))
            if (l_line.startsWith("SigCgt:"))
                return (l_line.mid(7).trimmed().toULongLong(nullptr, 16) >> (i_signal - 1)) & 1;
        return false;
    }

    // Where the program may show windows.
    enum class WindowSystem
    {
        Offscreen,
        None,
        // A display that names no server, and `-platform offscreen` on the command
        // line: the argument wins, so no window can be seen.
        OffscreenByArgument
    };
    // Set, so that the environment alone would have a box shown; no server is
    // expected there, so that even a wrong choice shows nobody anything.
    const QString NO_SERVER_DISPLAY = ":7919";

    // How the data folder of a running instance has become read-only for the
    // second start.
    enum class ReadOnlyData
    {
        FolderMode,
        FolderAndFiles,
        // A read-only bind mount, made for the second start alone.
        Mount
    };

    // What keeps the guard from being set up, made for the other user.
    enum class GuardFault
    {
        ReadOnlyDataFolder,
        DataFolderCannotBeMade,
        LockFileOfRoot,
        KeyFileModeZero
    };

    // Whether a read-only bind mount can be made in a mount namespace of its own:
    // not where mounts are refused (a container without the right, `unshare -r`
    // without a mount namespace of the caller's).
    bool CanMountReadOnly(const QString& i_folder)
    {
        QProcess l_probe;
        l_probe.start(READ_ONLY_MOUNT.first(), READ_ONLY_MOUNT.mid(1) + QStringList{i_folder, "true"});
        return l_probe.waitForFinished(kPatientWaitMs) && l_probe.exitStatus() == QProcess::NormalExit && l_probe.exitCode() == 0;
    }

    // The modes of a folder and of everything in it, to be put back.
    class SavedModes
    {
    public:
        explicit SavedModes(const QString& i_folder)
        {
            Save(i_folder);
            QDirIterator l_entries(i_folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (l_entries.hasNext())
                Save(l_entries.next());
        }
        // Like `chmod -R a-w`.
        bool TakeWriteAway() const
        {
            bool l_taken = !m_modes.isEmpty();
            for (const auto& [l_path, l_mode] : m_modes)
                l_taken = ::chmod(l_path.constData(), l_mode & ~mode_t(0222)) == 0 && l_taken;
            return l_taken;
        }
        bool Restore() const
        {
            bool l_restored = true;
            for (const auto& [l_path, l_mode] : m_modes)
                l_restored = ::chmod(l_path.constData(), l_mode) == 0 && l_restored;
            return l_restored;
        }

    private:
        void Save(const QString& i_path)
        {
            struct stat l_state = {};
            const QByteArray l_path = QFile::encodeName(i_path);
            if (::lstat(l_path.constData(), &l_state) == 0 && !S_ISLNK(l_state.st_mode))
                m_modes.append({l_path, l_state.st_mode & 07777});
        }

        QList<QPair<QByteArray, mode_t>> m_modes;
    };

    // System errors are printed as the C library words them, in the C locale the
    // program has before its application object.
    const QString PERMISSION_DENIED = "Permission denied";

    bool GiveToOtherUser(const QString& i_folder)
    {
        bool l_given = ::chown(QFile::encodeName(i_folder).constData(), OTHER_UID, OTHER_UID) == 0;
        QDirIterator l_entries(i_folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (l_entries.hasNext())
            l_given = ::chown(QFile::encodeName(l_entries.next()).constData(), OTHER_UID, OTHER_UID) == 0 && l_given;
        return l_given;
    }

    // The other user's client needs a runtime folder of its own, as a login gives one;
    // then the whole profile becomes the other user's.
    bool GiveProfileToOtherUser(const QString& i_profile)
    {
        const QString l_runtime = i_profile + "/runtime";
        return QDir().mkpath(l_runtime)
               && QFile::setPermissions(l_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
               && GiveToOtherUser(i_profile);
    }

    // A segment someone else holds at the key our key file gives: another user's
    // instance, or another program's segment, that ftok's folding of the file's
    // inode made meet ours.
    struct ForeignSegment
    {
        int id = -1;
        void* memory = nullptr;
        ~ForeignSegment()
        {
            if (memory)
                ::shmdt(memory);
            if (id != -1)
                ::shmctl(id, IPC_RMID, nullptr);
        }
    };
}

class TestGuard : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    ServerDouble* mp_server = nullptr;
    QList<QProcess*> m_clients;
    // What the other user runs: copies, in a folder of this test's own, of the
    // program and of every file its run reads from the build or source tree, which
    // may lie in a home that user cannot enter (root's, or any made by adduser).
    // The program links only system libraries (ldd lists none of the build tree).
    QString m_otherUserFolder;
    QProcessEnvironment m_otherUserEnvironment;

    // Copies the program and the files the sanitizers' settings name, once, and
    // points the settings at the copies.
    bool PrepareOtherUserRun()
    {
        if (!m_otherUserFolder.isEmpty())
            return true;
        // Both folders are this test's own: everyone may enter them.
        const QString l_folder = Profile("other-user-run");
        if (!QFile::setPermissions(m_root.path(), OPEN_TO_ALL) || !QDir().mkpath(l_folder)
            || !QFile::setPermissions(l_folder, OPEN_TO_ALL))
            return false;
        if (!QFile::copy(ClientProgram(), OtherUserProgram(l_folder))
            || !QFile::setPermissions(OtherUserProgram(l_folder), OPEN_TO_ALL))
            return false;
        for (const QString& l_variable : SANITIZER_OPTIONS)
        {
            if (!qEnvironmentVariableIsSet(qPrintable(l_variable)))
                continue;
            QStringList l_options = qEnvironmentVariable(qPrintable(l_variable)).split(':');
            for (QString& l_option : l_options)
            {
                const qsizetype l_equals = l_option.indexOf('=');
                const QString l_value = l_option.mid(l_equals + 1);
                if (l_equals <= 0 || !QDir::isAbsolutePath(l_value) || !QFileInfo(l_value).isFile())
                    continue;
                const QString l_copy = l_folder + "/" + l_variable + "-" + QFileInfo(l_value).fileName();
                if (!QFile::copy(l_value, l_copy) || !QFile::setPermissions(l_copy, READABLE_BY_ALL))
                    return false;
                l_option = l_option.left(l_equals + 1) + l_copy;
            }
            m_otherUserEnvironment.insert(l_variable, l_options.join(':'));
        }
        m_otherUserFolder = l_folder;
        return true;
    }

    QString Profile(const QString& i_name) const { return m_root.path() + "/" + i_name; }

    bool Seed(const QString& i_profile, const QString& i_user)
    {
        QProcess l_seed;
        QProcessEnvironment l_environment = QProcessEnvironment::systemEnvironment();
        ClientNode::SetProfileEnvironment(l_environment, i_profile);
        l_seed.setProcessEnvironment(l_environment);
        l_seed.start(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR") + "/tests/client_node",
                     ClientNode::Seed({"username=" + i_user, "password=secret"}, "--write-seed"));
        return l_seed.waitForFinished(kPatientWaitMs) && l_seed.exitStatus() == QProcess::NormalExit && l_seed.exitCode() == 0;
    }

    // A start of the real program on i_profile's data file; i_temporaryFolder
    // replaces the profile's own TMPDIR when given; i_through, when given, is the
    // command that runs the start.
    QProcess* StartClient(const QString& i_profile, const QString& i_temporaryFolder = {}, bool i_asOtherUser = false,
                          WindowSystem i_windows = WindowSystem::Offscreen, const QStringList& i_through = {})
    {
        auto* lp_process = new QProcess(this);
        m_clients << lp_process;
        QProcessEnvironment l_environment = QProcessEnvironment::systemEnvironment();
        ClientNode::SetProfileEnvironment(l_environment, i_profile);
        if (!i_temporaryFolder.isEmpty())
            l_environment.insert("TMPDIR", i_temporaryFolder);
        if (i_asOtherUser)
        {
            l_environment.insert("XDG_RUNTIME_DIR", i_profile + "/runtime");
            l_environment.insert(m_otherUserEnvironment);
        }
        QStringList l_arguments;
        if (i_windows != WindowSystem::Offscreen)
            for (const char* l_variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
                l_environment.remove(l_variable);
        if (i_windows == WindowSystem::OffscreenByArgument)
        {
            l_environment.insert("DISPLAY", NO_SERVER_DISPLAY);
            l_arguments << "-platform" << "offscreen";
        }
        l_environment.insert("QUILLFEN_SERVER", mp_server->Address());
        lp_process->setProcessEnvironment(l_environment);
        // What it says on standard error tells a start that failed from a refused one.
        lp_process->setProcessChannelMode(QProcess::ForwardedOutputChannel);
        QStringList l_command = QStringList{ClientProgram()} + l_arguments;
        if (i_asOtherUser)
        {
            lp_process->setWorkingDirectory(m_otherUserFolder);
            l_command = QStringList{"setpriv"} + AS_OTHER_USER + QStringList{OtherUserProgram(m_otherUserFolder)} + l_arguments;
        }
        l_command = i_through + l_command;
        lp_process->start(l_command.first(), l_command.mid(1));
        return lp_process;
    }

    int LoginsOf(const QString& i_user) const
    {
        int l_logins = 0;
        for (const LoginRecord& l_login : mp_server->Logins())
            l_logins += l_login.user == i_user.toUtf8();
        return l_logins;
    }

    // The instance is past the guard once it logs in; each profile is named after
    // its user. A process that ends first did not get past it, and o_why says how
    // it ended, so that a start that failed is never taken for one refused.
    QProcess* StartLoggedIn(const QString& i_user, QString& o_why, const QString& i_temporaryFolder = {},
                            bool i_asOtherUser = false)
    {
        const int l_logins = LoginsOf(i_user);
        QProcess* lp_process = StartClient(Profile(i_user), i_temporaryFolder, i_asOtherUser);
        const auto l_loggedIn = [&] { return LoginsOf(i_user) > l_logins; };
        if (QTest::qWaitFor([&] { return l_loggedIn() || lp_process->state() == QProcess::NotRunning; }, LOGIN_MS)
            && l_loggedIn())
            return lp_process;
        o_why = lp_process->state() == QProcess::NotRunning ? "before logging in " + HowItEnded(lp_process) : "no login came";
        return nullptr;
    }

    static int ExitCodeOf(QProcess* ip_process, int i_timeoutMs)
    {
        if (!ip_process->waitForFinished(i_timeoutMs))
            return -1;
        return ip_process->exitStatus() == QProcess::NormalExit ? ip_process->exitCode() : -1;
    }

    // Asked to end, the program closes its window and exits normally.
    static int EndClient(QProcess* ip_process)
    {
        ::kill(pid_t(ip_process->processId()), SIGTERM);
        return ExitCodeOf(ip_process, EXIT_MS);
    }

    // A profile of the other user's with i_fault in it; the result names the folder
    // or file at fault.
    QString MakeGuardFault(const QString& i_profile, GuardFault i_fault)
    {
        const QString l_dataFolder = i_profile + "/data/quillfen-client";
        const QString l_made = i_fault == GuardFault::DataFolderCannotBeMade ? i_profile + "/data" : l_dataFolder;
        for (const QString& l_folder : {l_made, i_profile + "/tmp"})
            if (!QDir().mkpath(l_folder))
                return {};
        const QString l_keyFile = KeyFile(i_profile);
        if (i_fault == GuardFault::KeyFileModeZero && !QFile(l_keyFile).open(QIODevice::WriteOnly))
            return {};
        if (!GiveProfileToOtherUser(i_profile))
            return {};
        switch (i_fault)
        {
        case GuardFault::ReadOnlyDataFolder:
            return ::chmod(QFile::encodeName(l_dataFolder).constData(), 0555) == 0 ? l_dataFolder : QString();
        case GuardFault::DataFolderCannotBeMade:
            return ::chmod(QFile::encodeName(l_made).constData(), 0555) == 0 ? l_dataFolder : QString();
        case GuardFault::LockFileOfRoot:
        {
            // Left by an earlier run as root: root's, and for root only.
            QFile l_lock(l_keyFile + ".lock");
            return l_lock.open(QIODevice::WriteOnly) && l_lock.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
                       ? l_lock.fileName()
                       : QString();
        }
        case GuardFault::KeyFileModeZero:
            return ::chmod(QFile::encodeName(l_keyFile).constData(), 0) == 0 ? l_keyFile : QString();
        }
        return {};
    }

    void ExpectSecondStartRefused(QProcess* ip_holder, const QString& i_profile, const QString& i_temporaryFolder = {},
                                  bool i_asOtherUser = false, const QStringList& i_through = {})
    {
        const int l_sessions = mp_server->SessionCount();
        QProcess* lp_second = StartClient(i_profile, i_temporaryFolder, i_asOtherUser, WindowSystem::Offscreen, i_through);
        const int l_exitCode = ExitCodeOf(lp_second, REFUSED_START_MS);
        QCOMPARE(QString::fromLocal8Bit(lp_second->readAllStandardError()), QString());
        QCOMPARE(l_exitCode, 0);
        QCOMPARE(ip_holder->state(), QProcess::Running);
        QCOMPARE(mp_server->SessionCount(), l_sessions);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        mp_server = new ServerDouble(this);
    }

    // A case that failed half-way leaves no instance behind for the next one.
    void cleanup()
    {
        for (QProcess* lp_client : std::as_const(m_clients))
            if (lp_client->state() != QProcess::NotRunning)
                EndClient(lp_client);
        m_clients.clear();
    }

    // One sequence, as the steps build on each other: a live holder, then a
    // crashed one, then one that ended normally.
    void guard()
    {
        const QString l_profile = Profile("alice");
        QVERIFY(Seed(l_profile, "alice"));
        QString l_why;
        QProcess* lp_first = StartLoggedIn("alice", l_why);
        QVERIFY2(lp_first, qPrintable(l_why));
        ExpectSecondStartRefused(lp_first, l_profile);

        // A crash leaves the segment behind with nobody attached.
        ::kill(pid_t(lp_first->processId()), SIGKILL);
        QVERIFY(lp_first->waitForFinished(EXIT_MS));
        QProcess* lp_afterCrash = StartLoggedIn("alice", l_why);
        QVERIFY2(lp_afterCrash, qPrintable(l_why));
        ExpectSecondStartRefused(lp_afterCrash, l_profile);

        QCOMPARE(EndClient(lp_afterCrash), 0);
        QProcess* lp_afterExit = StartLoggedIn("alice", l_why);
        QVERIFY2(lp_afterExit, qPrintable(l_why));
        ExpectSecondStartRefused(lp_afterExit, l_profile);
        QCOMPARE(EndClient(lp_afterExit), 0);
    }

    // The same user on the same data file is one instance, whatever its temporary
    // folder says.
    void sameUserOtherTemporaryFolder()
    {
        const QString l_profile = Profile("erin");
        QVERIFY(Seed(l_profile, "erin"));
        const QString l_elsewhere = Profile("erin-elsewhere");
        QVERIFY(QDir().mkpath(l_elsewhere));
        QString l_why;
        QProcess* lp_first = StartLoggedIn("erin", l_why);
        QVERIFY2(lp_first, qPrintable(l_why));
        ExpectSecondStartRefused(lp_first, l_profile, l_elsewhere);
        QCOMPARE(EndClient(lp_first), 0);
    }

    // Another user of the machine, sharing the temporary folder as /tmp is shared,
    // starts beside a running instance, and is then refused a second start of its own.
    void otherUserSharedTemporaryFolder()
    {
        if (!CanActAsOtherUser())
            QSKIP("needs root with a mapped uid 65534 to play a second user (not under unshare -r)");
        QVERIFY(PrepareOtherUserRun());
        const QString l_shared = Profile("shared-tmp");
        QVERIFY(QDir().mkpath(l_shared));
        QCOMPARE(::chmod(QFile::encodeName(l_shared).constData(), 01777), 0);

        const QString l_first = Profile("frank");
        QVERIFY(Seed(l_first, "frank"));
        const QString l_other = Profile("grace");
        QVERIFY(Seed(l_other, "grace"));
        QVERIFY(GiveProfileToOtherUser(l_other));

        QString l_why;
        QProcess* lp_first = StartLoggedIn("frank", l_why, l_shared);
        QVERIFY2(lp_first, qPrintable(l_why));
        QProcess* lp_other = StartLoggedIn("grace", l_why, l_shared, true);
        QVERIFY2(lp_other, qPrintable("the other user's client did not log in: " + l_why));

        ExpectSecondStartRefused(lp_other, l_other, l_shared, true);
        QCOMPARE(lp_first->state(), QProcess::Running);

        QCOMPARE(EndClient(lp_other), 0);
        QCOMPARE(EndClient(lp_first), 0);
    }

    void guardNotSetUp_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("windows");
        QTest::newRow("read-only data folder") << int(GuardFault::ReadOnlyDataFolder) << int(WindowSystem::None);
        QTest::newRow("data folder that cannot be made") << int(GuardFault::DataFolderCannotBeMade) << int(WindowSystem::None);
        QTest::newRow("lock file of an earlier run as root") << int(GuardFault::LockFileOfRoot) << int(WindowSystem::None);
        QTest::newRow("key file of mode 000") << int(GuardFault::KeyFileModeZero) << int(WindowSystem::None);
        // Drawn into memory, a box would hold the start with nobody to close it.
        QTest::newRow("offscreen, where no box can be seen") << int(GuardFault::LockFileOfRoot) << int(WindowSystem::Offscreen);
        QTest::newRow("display naming no server, -platform offscreen")
            << int(GuardFault::LockFileOfRoot) << int(WindowSystem::OffscreenByArgument);
    }

    // A guard that cannot be set up is no running instance but an error: the start
    // names the file and the system's error, and fails at once. Without a screen
    // the line on standard error is all it says. As root every folder is writable,
    // so the other user starts.
    void guardNotSetUp()
    {
        QFETCH(int, fault);
        QFETCH(int, windows);
        if (!CanActAsOtherUser())
            QSKIP("needs root with a mapped uid 65534 to play a user whose files can be out of reach");
        QVERIFY(PrepareOtherUserRun());
        const QString l_profile = Profile(QString("unready-%1-%2").arg(fault).arg(windows));
        const QString l_named = MakeGuardFault(l_profile, GuardFault(fault));
        QVERIFY(!l_named.isEmpty());

        QProcess* lp_start = StartClient(l_profile, {}, true, WindowSystem(windows));
        QVERIFY2(lp_start->waitForFinished(REFUSED_START_MS), "the start did not end: something holds it");
        QCOMPARE(QString::fromLocal8Bit(lp_start->readAllStandardError()),
                 "Cannot start: " + l_named + ": " + PERMISSION_DENIED + "\n");
        QCOMPARE(lp_start->exitStatus(), QProcess::NormalExit);
        QCOMPARE(lp_start->exitCode(), 1);
    }

    void runningInstanceBeforeReadOnlyFolder_data()
    {
        QTest::addColumn<int>("readOnly");
        QTest::newRow("folder of mode 0555") << int(ReadOnlyData::FolderMode);
        QTest::newRow("folder and its files read-only") << int(ReadOnlyData::FolderAndFiles);
        QTest::newRow("read-only mount") << int(ReadOnlyData::Mount);
    }

    // A running instance ends a second start in silence before the guard's folder
    // is looked at: a data folder, or the files in it, that have become read-only
    // since the first start are no error of the second.
    void runningInstanceBeforeReadOnlyFolder()
    {
        QFETCH(int, readOnly);
        if (!CanActAsOtherUser())
            QSKIP("needs root with a mapped uid 65534 to play a user for whom a folder can be read-only");
        QVERIFY(PrepareOtherUserRun());
        const QString l_user = QString("judy%1").arg(readOnly);
        const QString l_profile = Profile(l_user);
        const QString l_dataFolder = QFileInfo(KeyFile(l_profile)).path();
        if (ReadOnlyData(readOnly) == ReadOnlyData::Mount)
        {
            const QString l_probe = Profile("mount-probe");
            QVERIFY(QDir().mkpath(l_probe));
            if (!CanMountReadOnly(l_probe))
                QSKIP("a read-only bind mount in a mount namespace of its own is refused here");
        }
        QVERIFY(Seed(l_profile, l_user));
        QVERIFY(GiveProfileToOtherUser(l_profile));
        QString l_why;
        QProcess* lp_first = StartLoggedIn(l_user, l_why, {}, true);
        QVERIFY2(lp_first, qPrintable("the other user's client did not log in: " + l_why));

        // The running instance's lock and key files are there now.
        const SavedModes l_modes(l_dataFolder);
        // Writable again however the case ends, so that the holder can save.
        const auto l_writable = qScopeGuard([&l_modes] { l_modes.Restore(); });
        switch (ReadOnlyData(readOnly))
        {
        case ReadOnlyData::FolderMode:
            QCOMPARE(::chmod(QFile::encodeName(l_dataFolder).constData(), 0555), 0);
            ExpectSecondStartRefused(lp_first, l_profile, {}, true);
            break;
        case ReadOnlyData::FolderAndFiles:
            QVERIFY(l_modes.TakeWriteAway());
            ExpectSecondStartRefused(lp_first, l_profile, {}, true);
            break;
        case ReadOnlyData::Mount:
            ExpectSecondStartRefused(lp_first, l_profile, {}, true, READ_ONLY_MOUNT + QStringList{l_dataFolder});
            break;
        }
        QVERIFY(l_modes.Restore());
        QCOMPARE(EndClient(lp_first), 0);
    }

    // Where a window can be seen, the box says it too, and holds the process until
    // the user closes it or the session ends, which closes it as it closes the
    // window. Offscreen the program shows no box; the helper shows the same one.
    void guardNotSetUpBoxGivesWayToTheSession()
    {
        const QString l_reason = Profile("unready-with-display") + "/quillfen_qt_shared_memory.lock: " + PERMISSION_DENIED;
        auto* lp_start = new QProcess(this);
        m_clients << lp_start;
        lp_start->setProcessChannelMode(QProcess::ForwardedOutputChannel);
        lp_start->start(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR") + "/tests/client_node",
                        QStringList{"--start-failure", l_reason});
        QVERIFY(lp_start->waitForStarted(REFUSED_START_MS));
        const qint64 l_processId = lp_start->processId();
        const bool l_listening = QTest::qWaitFor(
            [&] { return lp_start->state() == QProcess::NotRunning || Catches(l_processId, SIGTERM); }, EXIT_MS);
        if (lp_start->state() != QProcess::Running || lp_start->waitForFinished(BOX_HOLDS_MS))
            QFAIL(qPrintable("no box held the start: " + HowItEnded(lp_start)));
        QVERIFY2(l_listening, "the box does not listen for the session's end");

        ::kill(pid_t(l_processId), SIGTERM);
        QVERIFY(lp_start->waitForFinished(EXIT_MS));
        QCOMPARE(lp_start->exitStatus(), QProcess::NormalExit);
        QVERIFY(lp_start->exitCode() != 0);
        const QString l_said = QString::fromLocal8Bit(lp_start->readAllStandardError());
        QVERIFY2(l_said.contains("Cannot start: " + l_reason + "\n"), qPrintable(l_said));
    }

    void foreignSegmentAtOurKey_data()
    {
        QTest::addColumn<bool>("otherUser");
        QTest::addColumn<int>("size");
        QTest::newRow("another user's instance") << true << 1;
        QTest::newRow("another program's segment") << false << 4096;
    }

    // A segment that is not ours at our key keeps no one out, and stays untouched.
    void foreignSegmentAtOurKey()
    {
        QFETCH(bool, otherUser);
        QFETCH(int, size);
        if (otherUser && !CanActAsOtherUser())
            QSKIP("needs root with a mapped uid 65534 to give the segment to another user");
        const QString l_user = otherUser ? "heidi" : "ivan";
        const QString l_profile = Profile(l_user);
        QVERIFY(Seed(l_profile, l_user));

        // The key file's key may itself be held by a segment of some other test
        // running beside: a new file, kept while the next is made, has another.
        ForeignSegment l_foreign;
        QList<QSharedPointer<QTemporaryFile>> l_tried;
        for (int l_attempt = 0; l_foreign.id == -1 && l_attempt < 8; ++l_attempt)
        {
            auto lp_file = QSharedPointer<QTemporaryFile>::create(KeyFile(l_profile) + ".XXXXXX");
            QVERIFY(lp_file->open());
            l_tried << lp_file;
            const key_t l_key = ::ftok(QFile::encodeName(lp_file->fileName()).constData(), 'Q');
            QVERIFY(l_key != -1);
            l_foreign.id = ::shmget(l_key, size_t(size), IPC_CREAT | IPC_EXCL | 0600);
            if (l_foreign.id != -1)
            {
                QFile::remove(KeyFile(l_profile));
                QVERIFY(QFile::rename(lp_file->fileName(), KeyFile(l_profile)));
                lp_file->setAutoRemove(false);
            }
        }
        QVERIFY2(l_foreign.id != -1, "no free key for the foreign segment");
        shmid_ds l_state = {};
        QCOMPARE(::shmctl(l_foreign.id, IPC_STAT, &l_state), 0);
        if (otherUser)
        {
            l_state.shm_perm.uid = OTHER_UID;
            l_state.shm_perm.gid = OTHER_UID;
            QCOMPARE(::shmctl(l_foreign.id, IPC_SET, &l_state), 0);
        }
        // Its holder is alive.
        l_foreign.memory = ::shmat(l_foreign.id, nullptr, SHM_RDONLY);
        QVERIFY(l_foreign.memory != reinterpret_cast<void*>(-1));

        QString l_why;
        QProcess* lp_first = StartLoggedIn(l_user, l_why);
        QVERIFY2(lp_first, qPrintable("the client did not log in: " + l_why));
        ExpectSecondStartRefused(lp_first, l_profile);

        QCOMPARE(::shmctl(l_foreign.id, IPC_STAT, &l_state), 0);
        QCOMPARE(l_state.shm_nattch, shmatt_t(1));
        QCOMPARE(l_state.shm_perm.uid, otherUser ? OTHER_UID : ::geteuid());
        QCOMPARE(EndClient(lp_first), 0);
    }
};

QTEST_GUILESS_MAIN(TestGuard)
#include "tst_guard.moc"
