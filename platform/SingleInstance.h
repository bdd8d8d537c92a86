#pragma once

#include <QSharedMemory>
#include <QString>

namespace platform
{
    // The one-byte segment that marks the running instance of this user's client.
    // It is keyed by a file beside the data file, so that it covers exactly the
    // clients that would share that file: the same user is refused a second start
    // whatever TMPDIR says, while another user of the machine, with a data folder
    // of their own, is not kept out.
    class SingleInstance
    {
    public:
        // i_keyFile: the file that names the segment (see InstanceKeyPath()).
        explicit SingleInstance(const QString& i_keyFile);
        // Releases the segment, under the same lock as Acquire().
        ~SingleInstance();
        SingleInstance(const SingleInstance&) = delete;
        SingleInstance& operator=(const SingleInstance&) = delete;

        enum class Outcome
        {
            Acquired,
            // Another live instance of this user holds the segment, whatever in
            // its folder can no longer be written.
            HeldByAnother,
            // No instance runs and the guard could not be set up: its folder, lock
            // or key file cannot be made or opened, or no segment can be made.
            // Failure() says why.
            Failed
        };

        // Creates the segment.
        Outcome Acquire();
        // After a failed Acquire(): the file or folder at fault and the system's
        // error, as "<path>: <error>".
        QString Failure() const { return m_failure; }

    private:
        Outcome Fail(const QString& i_path, const QString& i_error);

        QString m_keyFile;
        QSharedMemory m_segment;
        QString m_failure;
    };
}
