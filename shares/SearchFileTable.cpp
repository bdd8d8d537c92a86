/*
 * Keeps a flat snapshot of the shared files that have both a name and a folder, sorted by item
 * address. The snapshot is rebuilt lazily in Refresh after link events flag it stale. The
 * connection and disconnection handlers only set flags, so Refresh must run before the row
 * accessors are read. GetTokenRows merges a token's ordered file set against the rows using
 * FindFrom's galloping search, and caches the result per token until Refresh drops it.
 */
#include "shares/SearchFileTable.h"

#include <algorithm>
#include <functional>

namespace
{
    std::size_t g_broadTokenFiles = SearchFileTable::DEFAULT_BROAD_TOKEN_FILES;

    // Returns the first linked item of the given type, or null when the file has none.
    Item* Partner(const Item* ip_item, Type* ip_type)
    {
        const TypeItemsMap& l_links = ip_item->GetTypeItemsMap();
        TypeItemsMap::const_iterator l_found = l_links.find(ip_type);
        return l_found == l_links.end() || l_found->second.empty() ? nullptr : *l_found->second.begin();
    }
}

void SearchFileTable::SetBroadTokenFiles(std::size_t i_files)
{
    g_broadTokenFiles = i_files;
}

std::size_t SearchFileTable::GetBroadTokenFiles()
{
    return g_broadTokenFiles;
}

SearchFileTable::SearchFileTable()
    : mp_fileType(d.GetType("shared_file")), mp_nameType(d.GetType("shared_file_name")), mp_folderType(d.GetType("shared_file_folder")),
      mp_tokenType(d.GetType("search_token"))
{
    // A file that comes or goes is linked to or unlinked from its name, folder and
    // tokens, so these links tell of every change the rows depend on.
    for (Type* lp_type : {mp_nameType, mp_folderType})
    {
        d.AddConnectionEventHandler(mp_fileType, lp_type,
                                    AddDataHandler(new EventHandler<SearchFileTable, ConnectionInfo&>(this, &SearchFileTable::OnFileLinkChanged)));
        d.AddDisconnectionEventHandler(mp_fileType, lp_type,
                                       AddDataHandler(new EventHandler<SearchFileTable, ConnectionInfo&>(this, &SearchFileTable::OnFileLinkChanged)));
    }
    d.AddConnectionEventHandler(mp_tokenType, mp_fileType,
                                AddDataHandler(new EventHandler<SearchFileTable, ConnectionInfo&>(this, &SearchFileTable::OnTokenLinkChanged)));
    d.AddDisconnectionEventHandler(mp_tokenType, mp_fileType,
                                   AddDataHandler(new EventHandler<SearchFileTable, ConnectionInfo&>(this, &SearchFileTable::OnTokenLinkChanged)));
}

void SearchFileTable::OnFileLinkChanged(ConnectionInfo&)
{
    m_rowsStale = true;
}

void SearchFileTable::OnTokenLinkChanged(ConnectionInfo&)
{
    m_tokensStale = true;
}

void SearchFileTable::Refresh()
{
    // Kept token rows are row numbers, so a rebuild of the rows voids them as well. Example: with
    // 1000 rows, more than 8000 kept row numbers causes all of them to be dropped.
    if (m_rowsStale || m_tokensStale || m_keptTokenRows > KEPT_ROWS_PER_ROW * m_files.size())
    {
        m_tokenRows.clear();
        m_keptTokenRows = 0;
        m_tokensStale = false;
    }
    if (!m_rowsStale)
        return;
    m_rowsStale = false;
    m_files.clear();
    m_rows.clear();
    m_names.clear();
    m_folders.clear();
    std::unordered_map<Item*, unsigned int> l_folderNumbers;
    std::vector<std::pair<Item*, Row>> l_rows;
    l_rows.reserve(mp_fileType->GetItemCount());
    mp_fileType->ForEachItem([&](Item* ip_file) {
        Item* lp_name = Partner(ip_file, mp_nameType);
        Item* lp_folder = Partner(ip_file, mp_folderType);
        if (lp_name == nullptr || lp_folder == nullptr)
            return;
        // Folders are numbered in the order they are first met, so a folder shared by many files
        // is stored once.
        auto l_folder = l_folderNumbers.emplace(lp_folder, static_cast<unsigned int>(m_folders.size()));
        if (l_folder.second)
            m_folders.push_back(lp_folder);
        const std::string& l_name = lp_name->GetValue();
        // The offset is taken before the name is appended, so it points at the name's first byte;
        // all names share one string.
        l_rows.emplace_back(ip_file, Row{m_names.size(), static_cast<unsigned int>(l_name.size()), l_folder.first->second});
        m_names += l_name;
    });
    // The files of a null type come in address order as a rule; the walk promises none.
    const std::less<const Item*> l_before;
    auto l_byFile = [&l_before](const std::pair<Item*, Row>& i_a, const std::pair<Item*, Row>& i_b) { return l_before(i_a.first, i_b.first); };
    // The pairs are sorted together so that each file stays aligned with its row.
    if (!std::is_sorted(l_rows.begin(), l_rows.end(), l_byFile))
        std::sort(l_rows.begin(), l_rows.end(), l_byFile);
    m_files.reserve(l_rows.size());
    m_rows.reserve(l_rows.size());
    for (const std::pair<Item*, Row>& l_row : l_rows)
    {
        m_files.push_back(l_row.first);
        m_rows.push_back(l_row.second);
    }
}

std::size_t SearchFileTable::FindFrom(const Item* ip_file, std::size_t i_from) const
{
    // The order the graph's sets of items use.
    const std::less<const Item*> l_before;
    const std::size_t l_count = m_files.size();
    // The row at i_from is already at or past the file, or i_from is at the end, so there is
    // nothing to skip.
    if (i_from >= l_count || !l_before(m_files[i_from], ip_file))
        return std::min(i_from, l_count);
    // Galloping: candidates close together cost a step or two, far apart a binary
    // search over the gap.
    std::size_t l_bound = 1;
    while (i_from + l_bound < l_count && l_before(m_files[i_from + l_bound], ip_file))
        l_bound *= 2;
    // Example: from row 10 the loop probes rows 11, 12 and 14. If row 14 is not below the file,
    // the answer is 13 or 14, found by lower_bound over [13, 14), which yields 14 itself when row
    // 13 is below.
    const std::size_t l_low = i_from + l_bound / 2 + 1;
    const std::size_t l_high = std::min(i_from + l_bound, l_count);
    return std::size_t(std::lower_bound(m_files.begin() + std::ptrdiff_t(l_low), m_files.begin() + std::ptrdiff_t(l_high), ip_file, l_before) -
                       m_files.begin());
}

const std::vector<unsigned int>& SearchFileTable::GetTokenRows(const Item* ip_token, const std::set<Item*>& i_files)
{
    auto l_kept = m_tokenRows.find(ip_token);
    if (l_kept != m_tokenRows.end())
        return l_kept->second;
    std::vector<unsigned int> l_rows;
    // Both sequences ascend by address under std::less, the order std::set uses by default. Each
    // FindFrom resumes at the last row, so the walk is a merge.
    l_rows.reserve(std::min(i_files.size(), m_files.size()));
    std::size_t l_row = 0;
    for (Item* lp_file : i_files)
    {
        l_row = FindFrom(lp_file, l_row);
        // Every remaining file lies above every row, so none of them can match.
        if (l_row == m_files.size())
            break;
        // A file without a name or a folder has no row.
        if (m_files[l_row] == lp_file)
            l_rows.push_back(static_cast<unsigned int>(l_row));
    }
    // Empty lists are kept too. The running total feeds the drop check in Refresh, and
    // unordered_map keeps the returned reference valid across later inserts.
    m_keptTokenRows += l_rows.size();
    return m_tokenRows.emplace(ip_token, std::move(l_rows)).first->second;
}

const std::vector<unsigned int>* SearchFileTable::FindTokenRows(const Item* ip_token) const
{
    auto l_kept = m_tokenRows.find(ip_token);
    return l_kept == m_tokenRows.end() ? nullptr : &l_kept->second;
}
