#include "platform/SingleInstance.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{
    constexpr qsizetype SEGMENT_SIZE = 1;
    // The toolkit turns a native key into a System V key with ftok(file, 'Q').
    constexpr int TOOLKIT_KEY_PROJECT = 'Q';
    // Fresh key files tried when the key meets a segment that is not ours.
    constexpr int KEY_FILE_RENEWALS = 8;

    QString ErrorText(int i_error)
    {
        return QString::fromLocal8Bit(std::strerror(i_error));
    }

    // Start and end of instances take turns. Without it, a start could read the
    // key of a file that an ending instance is about to remove, and make its
    // segment there while the next start makes one under the new file.
    class KeyLock
    {
    public:
        explicit KeyLock(const QString& i_path)
        {
            const QByteArray l_path = QFile::encodeName(i_path);
            m_descriptor = ::open(l_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (m_descriptor == -1)
            {
                m_error = errno;
                return;
            }
            while (::flock(m_descriptor, LOCK_EX) != 0)
                if (errno != EINTR)
                {
                    m_error = errno;
                    ::close(m_descriptor);
                    m_descriptor = -1;
                    return;
                }
        }
        ~KeyLock()
        {
            if (m_descriptor != -1)
                ::close(m_descriptor);
        }
        KeyLock(const KeyLock&) = delete;
        KeyLock& operator=(const KeyLock&) = delete;
        // 0 while held, else the system's error.
        int Error() const { return m_error; }

    private:
        int m_descriptor = -1;
        int m_error = 0;
    };

    // The folder and every missing folder above it. Returns 0, or the system's
    // error with o_folder naming the folder that could not be made: the one a
    // user has to look at, where a deeper path would only be "missing".
    int MakeFolder(const QString& i_folder, QString& o_folder)
    {
        const QByteArray l_path = QFile::encodeName(i_folder);
        struct stat l_state = {};
        if (::stat(l_path.constData(), &l_state) == 0)
        {
            if (S_ISDIR(l_state.st_mode))
                return 0;
            o_folder = i_folder;
            return ENOTDIR;
        }
        const QString l_parent = QFileInfo(i_folder).path();
        if (l_parent != i_folder)
            if (const int l_error = MakeFolder(l_parent, o_folder))
                return l_error;
        if (::mkdir(l_path.constData(), 0777) == 0)
            return 0;
        const int l_error = errno;
        if (l_error == EEXIST)
            return 0;
        o_folder = i_folder;
        return l_error;
    }

    // The segment at the key file's key: its id, or -1 when there is none.
    int SegmentAt(const QString& i_keyFile)
    {
        const key_t l_key = ::ftok(QFile::encodeName(i_keyFile).constData(), TOOLKIT_KEY_PROJECT);
        return l_key == -1 ? -1 : ::shmget(l_key, 0, 0);
    }

    // ftok folds the file's inode into 16 bits, so another file, another user's
    // included, can give the same key. A segment there that another user owns, or
    // that has another size, is not an instance of ours.
    bool KeyTakenByAnother(const QString& i_keyFile)
    {
        const int l_id = SegmentAt(i_keyFile);
        if (l_id == -1)
            return false;
        shmid_ds l_state = {};
        if (::shmctl(l_id, IPC_STAT, &l_state) != 0)
            return errno == EACCES;
        return l_state.shm_perm.uid != ::geteuid() || l_state.shm_segsz != size_t(SEGMENT_SIZE);
    }

    // A new file under the same name. It is made before the old one goes, so its
    // inode, and with it the key, is another. Returns 0, or the system's error with
    // o_file naming the file at fault.
    int RenewKeyFile(const QString& i_keyFile, QString& o_file)
    {
        o_file = i_keyFile + ".new";
        const QByteArray l_fresh = QFile::encodeName(o_file);
        const int l_descriptor = ::open(l_fresh.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        if (l_descriptor == -1)
            return errno;
        ::close(l_descriptor);
        o_file = i_keyFile;
        return ::rename(l_fresh.constData(), QFile::encodeName(i_keyFile).constData()) == 0 ? 0 : errno;
    }

    // Whether a live instance of ours holds the segment at the key file's key. The
    // look writes nothing, so it holds where the guard can no longer be set up. A
    // segment of ours that nobody is attached to is a crashed holder's.
    bool InstanceRunsAt(const QString& i_keyFile)
    {
        const int l_id = SegmentAt(i_keyFile);
        shmid_ds l_state = {};
        if (l_id == -1 || ::shmctl(l_id, IPC_STAT, &l_state) != 0)
            return false;
        return l_state.shm_perm.uid == ::geteuid() && l_state.shm_segsz == size_t(SEGMENT_SIZE) && l_state.shm_nattch > 0;
    }

    // Returns 0, or the system's error.
    int MakeKeyFile(const QString& i_keyFile)
    {
        const QByteArray l_path = QFile::encodeName(i_keyFile);
        const int l_descriptor = ::open(l_path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        if (l_descriptor == -1)
            return errno;
        ::close(l_descriptor);
        return 0;
    }
}

namespace platform
{
    SingleInstance::SingleInstance(const QString& i_keyFile)
        : m_keyFile(i_keyFile)
    {
        m_segment.setNativeKey(m_keyFile);
    }

    SingleInstance::~SingleInstance()
    {
        if (!m_segment.isAttached())
            return;
        KeyLock l_lock(m_keyFile + ".lock");
        m_segment.detach();
    }

    SingleInstance::Outcome SingleInstance::Acquire()
    {
        // The key's folder is the data folder. The data file is saved there through
        // a new file beside it, so a folder we may not write to ends the start,
        // not the work of a whole run at its first save. A running instance ends it
        // first, in silence, whatever in the folder has become read-only since.
        const QString l_folder = QFileInfo(m_keyFile).path();
        QString l_unmade;
        if (const int l_error = MakeFolder(l_folder, l_unmade))
            return Fail(l_unmade, ErrorText(l_error));
        const QByteArray l_folderPath = QFile::encodeName(l_folder);
        const int l_folderError = ::access(l_folderPath.constData(), W_OK | X_OK) == 0 ? 0 : errno;
        // A file that cannot be made or written may be a running instance's, in a
        // folder or on a mount that has become read-only since it started: that
        // instance ends the start. The look needs no lock, which may be out of
        // reach too: at worst it meets an instance that is ending, and a start
        // beside an ending one may end as well as go on. Without one, the folder
        // is what the user has to look at, whatever file in it could not be made.
        const auto l_fail = [&](const QString& i_path, const QString& i_error) {
            if (InstanceRunsAt(m_keyFile))
                return Outcome::HeldByAnother;
            return l_folderError != 0 ? Fail(l_folder, ErrorText(l_folderError)) : Fail(i_path, i_error);
        };

        const QString l_lockFile = m_keyFile + ".lock";
        KeyLock l_lock(l_lockFile);
        if (l_lock.Error() != 0)
            return l_fail(l_lockFile, ErrorText(l_lock.Error()));
        if (const int l_error = MakeKeyFile(m_keyFile))
            return l_fail(m_keyFile, ErrorText(l_error));
        // While an instance of ours runs, the key file's key is its segment's; only
        // with none running can the key be taken by another.
        for (int l_renewal = 0; KeyTakenByAnother(m_keyFile); ++l_renewal)
        {
            if (l_renewal == KEY_FILE_RENEWALS)
                return l_fail(m_keyFile, "every shared-memory key it was given belongs to another program");
            QString l_file;
            if (const int l_error = RenewKeyFile(m_keyFile, l_file))
                return l_fail(l_file, ErrorText(l_error));
        }
        // On this system a segment outlives a process that crashed. The last
        // process to detach removes it: for such an orphan that is us, while a live
        // holder keeps it in place.
        if (m_segment.attach(QSharedMemory::ReadOnly))
            m_segment.detach();
        if (!m_segment.create(SEGMENT_SIZE, QSharedMemory::ReadWrite))
        {
            if (m_segment.error() == QSharedMemory::AlreadyExists)
                return Outcome::HeldByAnother;
            return l_fail(m_keyFile, m_segment.errorString());
        }
        if (l_folderError != 0)
        {
            m_segment.detach();
            return Fail(l_folder, ErrorText(l_folderError));
        }
        return Outcome::Acquired;
    }

    SingleInstance::Outcome SingleInstance::Fail(const QString& i_path, const QString& i_error)
    {
        m_failure = i_path + ": " + i_error;
        return Outcome::Failed;
    }
}
