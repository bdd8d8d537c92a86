/*
 * Reads and writes the file records of share lists and folder replies in the common stream
 * encoding. A FileInfo is a marker byte, then its name, size and attribute map; the map is its
 * extension followed by its pairs. A folder is its file set, then a 32-bit trailer.
 */
#include "data/FileInfo.h"

bool AttributeMap::Read(InputStream& i_stream)
{
    if (!i_stream.Read(m_extension))
        return false;
    return i_stream.Read(m_map);
}

bool AttributeMap::Write(OutputStream& i_stream) const
{
    return i_stream.Write(m_extension) && i_stream.Write(m_map);
}

bool FileInfo::Read(InputStream& i_stream)
{
    unsigned char l_marker = 0;
    if (!i_stream.Read(l_marker))
        return false;
    if (l_marker == 0)
        return true;
    return i_stream.Read(m_name) && i_stream.Read(m_fileSize) && i_stream.Read(m_attributeMap);
}

bool FileInfo::Write(OutputStream& i_stream) const
{
    const unsigned char l_marker = 1;
    return i_stream.Write(l_marker) && i_stream.Write(m_name) && i_stream.Write(m_fileSize)
        && i_stream.Write(m_attributeMap);
}

bool operator<(const FileInfo& i_left, const FileInfo& i_right)
{
    int l_order = i_left.m_name.compare(i_right.m_name);
    if (l_order != 0)
        return l_order < 0;
    // Equal names fall through to the size: two "a.mp3" records of 20 and 10 bytes put the 10-byte
    // one first.
    return i_left.m_fileSize < i_right.m_fileSize;
}

bool SharedFolderInfo::Read(InputStream& i_stream)
{
    unsigned int l_trailer = 0;
    return i_stream.Read(m_fileSet) && i_stream.Read(l_trailer);
}

bool SharedFolderInfo::Write(OutputStream& i_stream) const
{
    return i_stream.Write(m_fileSet) && i_stream.Write(0u);
}
