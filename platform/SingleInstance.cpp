#include "platform/SingleInstance.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>

namespace
{
    constexpr qsizetype SEGMENT_SIZE = 1;
    // The toolkit turns a native key into a System V key with ftok(file, 'Q').
    constexpr int TOOLKIT_KEY_PROJECT = 'Q';
    // Fresh key files tried when the key meets a segment that is not ours.
    constexpr int KEY_FILE_RENEWALS = 8;

    // Start and end of instances take turns. Without it, a start could read the
    // key of a file that an ending instance is about to remove, and make its
    // segment there while the next start makes one under the new file.
    class KeyLock
    {
    public:
        explicit KeyLock(const QString& i_path)
            : m_descriptor(::open(QFile::encodeName(i_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
        {
            while (m_descriptor != -1 && ::flock(m_descriptor, LOCK_EX) != 0)
                if (errno != EINTR)
                {
                    ::close(m_descriptor);
                    m_descriptor = -1;
                }
        }
        ~KeyLock()
        {
            if (m_descriptor != -1)
                ::close(m_descriptor);
        }
        KeyLock(const KeyLock&) = delete;
        KeyLock& operator=(const KeyLock&) = delete;
        bool Held() const { return m_descriptor != -1; }

    private:
        int m_descriptor;
    };

    // ftok folds the file's inode into 16 bits, so another file, another user's
    // included, can give the same key. A segment there that another user owns, or
    // that has another size, is not an instance of ours.
    bool KeyTakenByAnother(const QString& i_keyFile)
    {
        const key_t l_key = ::ftok(QFile::encodeName(i_keyFile).constData(), TOOLKIT_KEY_PROJECT);
        if (l_key == -1)
            return false;
        const int l_id = ::shmget(l_key, 0, 0);
        if (l_id == -1)
            return false;
        shmid_ds l_state = {};
        if (::shmctl(l_id, IPC_STAT, &l_state) != 0)
            return errno == EACCES;
        return l_state.shm_perm.uid != ::geteuid() || l_state.shm_segsz != size_t(SEGMENT_SIZE);
    }

    // A new file under the same name. It is made before the old one goes, so its
    // inode, and with it the key, is another.
    bool RenewKeyFile(const QString& i_keyFile)
    {
        const QByteArray l_fresh = QFile::encodeName(i_keyFile + ".new");
        const int l_descriptor = ::open(l_fresh.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        if (l_descriptor == -1)
            return false;
        ::close(l_descriptor);
        return ::rename(l_fresh.constData(), QFile::encodeName(i_keyFile).constData()) == 0;
    }

    bool MakeKeyFile(const QString& i_keyFile)
    {
        const int l_descriptor = ::open(QFile::encodeName(i_keyFile).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        if (l_descriptor == -1)
            return false;
        ::close(l_descriptor);
        return true;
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

    bool SingleInstance::Acquire()
    {
        KeyLock l_lock(m_keyFile + ".lock");
        if (!l_lock.Held() || !MakeKeyFile(m_keyFile))
            return false;
        // While an instance of ours runs, the key file's key is its segment's; only
        // with none running can the key be taken by another.
        for (int l_renewal = 0; KeyTakenByAnother(m_keyFile); ++l_renewal)
            if (l_renewal == KEY_FILE_RENEWALS || !RenewKeyFile(m_keyFile))
                return false;
        // On this system a segment outlives a process that crashed. The last
        // process to detach removes it: for such an orphan that is us, while a live
        // holder keeps it in place.
        if (m_segment.attach(QSharedMemory::ReadOnly))
            m_segment.detach();
        return m_segment.create(SEGMENT_SIZE, QSharedMemory::ReadWrite);
    }
}
