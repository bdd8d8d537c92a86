/*
 * Keeps sums for the folder and user rows above entry rows: entry counts per status, and done,
 * remaining and total bytes. Add, Update and RemoveEntry keep one record per entry row and apply
 * its share with +1 or -1 to both parents. A parent whose entries drop to zero loses its sums, and
 * Of then returns an all-zero Sums.
 */
#include "views/TransferRowSums.h"

// The running word is compared before the fixed words; any word that is not matched maps to Other.
TransferRowSums::Status TransferRowSums::StatusOf(const std::string& i_status, const char* ip_running)
{
    if (i_status == ip_running)
        return Running;
    if (i_status == "queued")
        return Queued;
    if (i_status == "complete")
        return Complete;
    if (i_status == "denied")
        return Denied;
    if (i_status == "aborted")
        return Aborted;
    return Other;
}

// Running beats queued, which beats all-complete, then denied, then aborted. With 2 entries, 1
// complete and 1 denied, the result is "denied". A parent with no entries reads "complete" because
// 0 equals 0.
std::string TransferRowSums::AggregateStatus(const Sums& i_sums, const char* ip_running)
{
    if (i_sums.m_counts[Running] > 0)
        return ip_running;
    if (i_sums.m_counts[Queued] > 0)
        return "queued";
    if (i_sums.m_counts[Complete] == i_sums.m_entries)
        return "complete";
    if (i_sums.m_counts[Denied] > 0)
        return "denied";
    if (i_sums.m_counts[Aborted] > 0)
        return "aborted";
    return std::string();
}

void TransferRowSums::Count(Sums& io_sums, const Share& i_share, int i_sign)
{
    // A sign of -1 becomes the largest size_t, so the unsigned addition subtracts one by wrapping.
    io_sums.m_entries += std::size_t(i_sign);
    io_sums.m_counts[i_share.m_status] += std::size_t(i_sign);
    switch (i_share.m_status)
    {
    case Complete:
        io_sums.m_done += i_sign * i_share.m_size;
        io_sums.m_total += i_sign * i_share.m_size;
        break;
    case Running:
    case Queued:
    case Aborted:
        // An unfinished entry counts what it has, as long as its transfer runs.
        io_sums.m_done += i_sign * i_share.m_position;
        // Size 1000 at position 400 adds 400 done, 600 remaining and 1000 total; Denied and Other
        // entries add no bytes.
        io_sums.m_remaining += i_sign * (i_share.m_size - i_share.m_position);
        io_sums.m_total += i_sign * i_share.m_size;
        break;
    default:
        break;
    }
}

void TransferRowSums::Apply(QTreeWidgetItem* ip_parentRow, const Share& i_share, int i_sign)
{
    if (ip_parentRow == nullptr)
        return;
    // A new parent starts from zeroed sums and is erased again once its entry count returns to 0.
    auto l_it = m_parents.try_emplace(ip_parentRow).first;
    Count(l_it->second, i_share, i_sign);
    if (l_it->second.m_entries == 0)
        m_parents.erase(l_it);
}

void TransferRowSums::AddEntry(QTreeWidgetItem* ip_entryRow, QTreeWidgetItem* ip_folderRow, QTreeWidgetItem* ip_userRow,
                               const Share& i_share)
{
    // A row that is already known first takes out its old share, so it is not counted twice.
    RemoveEntry(ip_entryRow);
    m_entries[ip_entryRow] = {ip_folderRow, ip_userRow, i_share};
    Apply(ip_folderRow, i_share, 1);
    Apply(ip_userRow, i_share, 1);
}

void TransferRowSums::UpdateEntry(QTreeWidgetItem* ip_entryRow, const Share& i_share)
{
    auto l_it = m_entries.find(ip_entryRow);
    if (l_it == m_entries.end())
        return;
    EntryRecord& l_record = l_it->second;
    // An unchanged share leaves the sums alone.
    if (l_record.m_share == i_share)
        return;
    // The new share goes in before the old one comes out, so a parent never drops to
    // no entries on the way and keeps its record.
    Apply(l_record.mp_folderRow, i_share, 1);
    Apply(l_record.mp_userRow, i_share, 1);
    Apply(l_record.mp_folderRow, l_record.m_share, -1);
    Apply(l_record.mp_userRow, l_record.m_share, -1);
    l_record.m_share = i_share;
}

void TransferRowSums::RemoveEntry(QTreeWidgetItem* ip_entryRow)
{
    auto l_it = m_entries.find(ip_entryRow);
    if (l_it == m_entries.end())
        return;
    // The record is copied because erasing it invalidates the iterator.
    const EntryRecord l_record = l_it->second;
    m_entries.erase(l_it);
    Apply(l_record.mp_folderRow, l_record.m_share, -1);
    Apply(l_record.mp_userRow, l_record.m_share, -1);
}

const TransferRowSums::Sums& TransferRowSums::Of(QTreeWidgetItem* ip_parentRow) const
{
    // An unknown parent row gets a shared, all-zero Sums.
    static const Sums s_none;
    auto l_it = m_parents.find(ip_parentRow);
    return l_it == m_parents.end() ? s_none : l_it->second;
}
