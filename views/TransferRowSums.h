#pragma once

// What the folder and user rows of a transfers tree summarise, kept up to date as
// entries come, go, change status and report, so that a status change or a progress
// report costs the same under ten entries as under ten thousand: per parent row the
// number of entries, a count per status and the byte sums done, remaining and total.
// Each entry row remembers what it last added, so a change replaces exactly that.

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>

class QTreeWidgetItem;

class TransferRowSums
{
public:
    // The statuses the summaries tell apart; every other status (and none) is Other.
    enum Status
    {
        Running, // "downloading" or "uploading"
        Queued,
        Complete,
        Denied,
        Aborted,
        Other,
        StatusCount
    };

    // What one entry adds to the rows above it: its status, its size and its position
    // (the position counter, 0 when the entry has none).
    struct Share
    {
        Status m_status = Other;
        long long m_size = 0;
        long long m_position = 0;

        bool operator==(const Share&) const = default;
    };

    struct Sums
    {
        std::size_t m_entries = 0;
        std::array<std::size_t, StatusCount> m_counts{};
        long long m_done = 0;
        long long m_remaining = 0;
        long long m_total = 0;
    };

    // ip_running is the running status text of the tree ("downloading", "uploading").
    static Status StatusOf(const std::string& i_status, const char* ip_running);
    // The summary status of a parent row: the running text, "queued", "complete",
    // "denied", "aborted" or empty, decided in that order.
    static std::string AggregateStatus(const Sums& i_sums, const char* ip_running);
    // Counts a share into a summary (i_sign 1) or takes it out again (i_sign -1).
    static void Count(Sums& io_sums, const Share& i_share, int i_sign);

    // A new entry row under its folder row, under its user row.
    void AddEntry(QTreeWidgetItem* ip_entryRow, QTreeWidgetItem* ip_folderRow, QTreeWidgetItem* ip_userRow, const Share& i_share);
    // The entry's share now; a row not added before is ignored.
    void UpdateEntry(QTreeWidgetItem* ip_entryRow, const Share& i_share);
    // Before the entry row goes. A parent row's summary goes with its last entry.
    void RemoveEntry(QTreeWidgetItem* ip_entryRow);

    // The summary of a folder or user row; a row without entries has the empty one.
    const Sums& Of(QTreeWidgetItem* ip_parentRow) const;

private:
    struct EntryRecord
    {
        QTreeWidgetItem* mp_folderRow = nullptr;
        QTreeWidgetItem* mp_userRow = nullptr;
        Share m_share;
    };

    void Apply(QTreeWidgetItem* ip_parentRow, const Share& i_share, int i_sign);

    std::unordered_map<QTreeWidgetItem*, EntryRecord> m_entries;
    std::unordered_map<QTreeWidgetItem*, Sums> m_parents;
};
