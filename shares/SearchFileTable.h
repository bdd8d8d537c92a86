#pragma once

// What search answering needs of each shared file, flat: its name and the number of
// its folder, one row per file that has both, rows in file address order. The token
// index hands out its files in that same order, so a search walks the rows along
// with its candidates instead of looking each file's links up in the graph.
//
// Walking a token's set of files in the graph costs a cache miss or more per file,
// far more than everything else a search does with it. So the rows of a broad token
// (one with many files) are kept here too, as a sorted list of row numbers, once a
// search has walked its set; repeated broad searches walk flat lists only.
//
// The table follows the links between files and their names, folders and tokens;
// a change of them (a rescan that finds new or vanished files, a folder shared or
// unshared) marks it stale, and the next search builds it again. Which folders a
// user may see is not kept here: a search works that out per folder.

#include "data/Data.h"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class SearchFileTable : public DataHandler
{
public:
    // A token with at least this many files is broad: its rows are kept. One value
    // for the process; tests lower it, so that small shares take the broad way too.
    static constexpr std::size_t DEFAULT_BROAD_TOKEN_FILES = 2048;
    static void SetBroadTokenFiles(std::size_t i_files);
    static std::size_t GetBroadTokenFiles();
    // When the kept rows of broad tokens, all together, pass this many times the
    // number of rows, the next search drops them and keeps anew what it walks. (One
    // search keeps at most what the index holds: each link of a token to a file is
    // one kept row.)
    static constexpr std::size_t KEPT_ROWS_PER_ROW = 8;

    // Needs the shared-file and search-token types declared.
    SearchFileTable();

    // Builds the rows again when a name or folder link changed since the last build,
    // and drops the kept token rows when a token link changed.
    void Refresh();

    std::size_t GetRowCount() const { return m_files.size(); }
    std::size_t GetFolderCount() const { return m_folders.size(); }
    // The first row at or after i_from whose file is not below ip_file in address
    // order; GetRowCount() when there is none. Walking candidates in ascending order,
    // each search starts where the last one ended.
    std::size_t FindFrom(const Item* ip_file, std::size_t i_from) const;
    Item* GetFile(std::size_t i_row) const { return m_files[i_row]; }
    std::string_view GetName(std::size_t i_row) const
    {
        const Row& l_row = m_rows[i_row];
        return std::string_view(m_names.data() + l_row.m_nameOffset, l_row.m_nameLength);
    }
    std::size_t GetFolderNumber(std::size_t i_row) const { return m_rows[i_row].m_folder; }
    Item* GetFolder(std::size_t i_folder) const { return m_folders[i_folder]; }

    // The rows of the files of a token (i_files, its set of files), ascending: kept
    // ones, or made now from the set and kept. They stay valid until the next Refresh.
    const std::vector<unsigned int>& GetTokenRows(const Item* ip_token, const std::set<Item*>& i_files);
    // The kept rows of a token; null when there are none.
    const std::vector<unsigned int>* FindTokenRows(const Item* ip_token) const;

private:
    void OnFileLinkChanged(ConnectionInfo& i_info);
    void OnTokenLinkChanged(ConnectionInfo& i_info);

    struct Row
    {
        std::size_t m_nameOffset;
        unsigned int m_nameLength;
        unsigned int m_folder;
    };

    Type* mp_fileType;
    Type* mp_nameType;
    Type* mp_folderType;
    Type* mp_tokenType;
    bool m_rowsStale = true;
    bool m_tokensStale = false;
    std::vector<Item*> m_files;
    std::vector<Row> m_rows;
    std::string m_names;
    std::vector<Item*> m_folders;
    std::unordered_map<const Item*, std::vector<unsigned int>> m_tokenRows;
    std::size_t m_keptTokenRows = 0;
};
