#pragma once

#include "data/Stream.h"

#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

// Attribute codes that files carry in share lists and search replies.
enum AttributeCode : int
{
    ATTRIBUTE_BITRATE = 0,
    ATTRIBUTE_LENGTH_SECONDS = 1,
    ATTRIBUTE_VBR = 2
};

// A file's extension and its (attribute code, value) pairs, in the order added. Both
// numbers of a pair are signed 32-bit integers, as everything that reads them takes
// them: a bitrate sent as 0xFFFFFFFF is -1, never 4294967295.
class AttributeMap : public Persistent
{
public:
    // Leaves the pairs as they were when the extension cannot be read; keeps the
    // pairs read before a failure.
    bool Read(InputStream& i_stream) override;
    bool Write(OutputStream& i_stream) const override;

    bool operator==(const AttributeMap& i_other) const
    {
        return m_extension == i_other.m_extension && m_map == i_other.m_map;
    }

    std::string m_extension;
    std::list<std::pair<int, int>> m_map;
};

// One file of a share list, a search reply or a folder's contents.
class FileInfo : public Persistent
{
public:
    // A record with the marker byte 0 reads nothing more and keeps its values.
    bool Read(InputStream& i_stream) override;
    bool Write(OutputStream& i_stream) const override;

    // Every field; the order of a FileInfoSet looks at the name and size only.
    bool operator==(const FileInfo& i_other) const
    {
        return m_name == i_other.m_name && m_fileSize == i_other.m_fileSize
            && m_attributeMap == i_other.m_attributeMap;
    }

    std::string m_name;
    long long m_fileSize = 0;
    AttributeMap m_attributeMap;
};

// Orders by name, byte by byte as unsigned values, then by size; the attributes play
// no part, so a record with the name and size of one already held is not added.
bool operator<(const FileInfo& i_left, const FileInfo& i_right);

typedef std::set<FileInfo> FileInfoSet;
// A user's share list: folder name to that folder's files.
typedef std::map<std::string, FileInfoSet> FileInfoMap;
// Follows a share list and a search reply; this client writes it empty.
typedef std::map<int, std::string> AttributeTranslationTable;

// The files of one folder in a folder-contents reply: a count, the records in set
// order, and a 4-byte trailer (written 0, ignored when read).
class SharedFolderInfo : public Persistent
{
public:
    bool Read(InputStream& i_stream) override;
    bool Write(OutputStream& i_stream) const override;

    bool operator==(const SharedFolderInfo& i_other) const
    {
        return m_fileSet == i_other.m_fileSet;
    }

    FileInfoSet m_fileSet;
};
