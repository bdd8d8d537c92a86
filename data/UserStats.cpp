/*
 * Serializes a user's statistics as four fields in one fixed order, which Read and Write must
 * share.
 */
#include "data/UserStats.h"

bool UserStats::Read(InputStream& i_stream)
{
    // The && chain stops at the first failed read, leaving later fields as they were.
    return i_stream.Read(m_averageDownloadSpeed) && i_stream.Read(m_downloadNumber)
        && i_stream.Read(m_sharedFilesNumber) && i_stream.Read(m_sharedFoldersNumber);
}

bool UserStats::Write(OutputStream& i_stream) const
{
    return i_stream.Write(m_averageDownloadSpeed) && i_stream.Write(m_downloadNumber)
        && i_stream.Write(m_sharedFilesNumber) && i_stream.Write(m_sharedFoldersNumber);
}
