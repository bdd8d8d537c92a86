#pragma once

#include "data/Stream.h"

// A user's statistics as the central server reports them (20 bytes on the wire).
class UserStats : public Persistent
{
public:
    // Fields read before a missing one keep their new values.
    bool Read(InputStream& i_stream) override;
    bool Write(OutputStream& i_stream) const override;

    bool operator==(const UserStats& i_other) const
    {
        return m_averageDownloadSpeed == i_other.m_averageDownloadSpeed
            && m_downloadNumber == i_other.m_downloadNumber
            && m_sharedFilesNumber == i_other.m_sharedFilesNumber
            && m_sharedFoldersNumber == i_other.m_sharedFoldersNumber;
    }

    int m_averageDownloadSpeed = 0;
    long long m_downloadNumber = 0;
    int m_sharedFilesNumber = 0;
    int m_sharedFoldersNumber = 0;
};
