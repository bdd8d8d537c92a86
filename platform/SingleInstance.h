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

        // Creates the segment; false when another live instance of this user holds
        // it (or it cannot be made at all).
        bool Acquire();

    private:
        QString m_keyFile;
        QSharedMemory m_segment;
    };
}
