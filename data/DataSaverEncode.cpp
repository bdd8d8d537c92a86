// Turning the kept part of the graph into the bytes of the data file.
//
// The file: int32 type count; per type (by name) its name, a null-flag byte, an
// int32 item count and per item an int32 id and, for valued types, the value;
// then an int32 pair count and the pairs (lower id, higher id), sorted. Integers
// are little-endian; a string is an int32 byte count and the bytes.

#include "data/DataSaver.h"

#include "data/Data.h"
#include "data/ItemNumbering.h"

#include <QtEndian>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace
{
    const qint64 g_maxInt32 = std::numeric_limits<qint32>::max();

    // A kept type in name order, with the items that go to the file in address order.
    // A type kept by connection comes with the types one of its items must be
    // connected to; required types that are not declared cannot hold a partner.
    struct KeptType
    {
        Type* mp_type = nullptr;
        bool m_whole = false;
        std::vector<Type*> m_required;
        std::vector<Item*> m_written;
    };

    // The file image, written front to back into one buffer.
    class ImageWriter
    {
    public:
        explicit ImageWriter(QByteArray& o_bytes) : m_bytes(o_bytes) { m_bytes.clear(); }

        void Reserve(qint64 i_bytes) { m_bytes.reserve(static_cast<qsizetype>(i_bytes)); }
        void Int32(qint32 i_value)
        {
            char l_bytes[4];
            qToLittleEndian(i_value, l_bytes);
            m_bytes.append(l_bytes, 4);
        }
        void Byte(char i_value) { m_bytes.append(i_value); }
        bool String(const std::string& i_string)
        {
            if (static_cast<qint64>(i_string.size()) > g_maxInt32)
                return false;
            Int32(static_cast<qint32>(i_string.size()));
            m_bytes.append(i_string.data(), static_cast<qsizetype>(i_string.size()));
            return true;
        }
        qsizetype Position() const { return m_bytes.size(); }
        void Patch(qsizetype i_position, qint32 i_value) { qToLittleEndian(i_value, m_bytes.data() + i_position); }

    private:
        QByteArray& m_bytes;
    };

    std::vector<KeptType> KeptTypes(Data& i_data, const std::set<std::string>& i_savedTypes,
                                    const std::map<std::string, std::set<std::string>>& i_savedByConnectionTypes)
    {
        TypeMap l_typeMap;
        i_data.GetTypes(l_typeMap);
        std::vector<KeptType> l_kept;
        for (const auto& l_entry : l_typeMap)
        {
            KeptType l_type;
            l_type.mp_type = l_entry.second;
            l_type.m_whole = i_savedTypes.count(l_entry.first) != 0;
            auto l_byConnection = i_savedByConnectionTypes.find(l_entry.first);
            if (!l_type.m_whole && l_byConnection == i_savedByConnectionTypes.end())
                continue;
            if (!l_type.m_whole)
            {
                for (const std::string& l_requiredName : l_byConnection->second)
                {
                    auto l_requiredType = l_typeMap.find(l_requiredName);
                    if (l_requiredType != l_typeMap.end())
                        l_type.m_required.push_back(l_requiredType->second);
                }
            }
            l_kept.push_back(std::move(l_type));
        }
        return l_kept;
    }

    // Fills each kept type's written items; returns their number and the bytes their
    // records will take.
    void CollectWrittenItems(std::vector<KeptType>& io_kept, qint64& o_count, qint64& o_bytes)
    {
        o_count = 0;
        o_bytes = 0;
        for (KeptType& l_type : io_kept)
        {
            const bool l_valued = !l_type.mp_type->IsNull();
            l_type.mp_type->ForEachItem([&](Item* ip_item) {
                bool l_keep = l_type.m_whole;
                for (std::size_t l_index = 0; !l_keep && l_index < l_type.m_required.size(); ++l_index)
                    l_keep = ip_item->GetTypeItemsMap().count(l_type.m_required[l_index]) != 0;
                if (!l_keep)
                    return;
                l_type.m_written.push_back(ip_item);
                o_bytes += l_valued ? 8 + static_cast<qint64>(ip_item->GetValue().size()) : 4;
            });
            std::sort(l_type.m_written.begin(), l_type.m_written.end(), std::less<Item*>());
            o_count += static_cast<qint64>(l_type.m_written.size());
            o_bytes += 4 + static_cast<qint64>(l_type.mp_type->GetName().size()) + 1 + 4;
        }
    }

    // The type records; ids are given in writing order from 1 on.
    bool WriteTypeRecords(const std::vector<KeptType>& i_kept, ItemNumbering& o_ids, ImageWriter& io_writer)
    {
        io_writer.Int32(static_cast<qint32>(i_kept.size()));
        qint32 l_nextId = 1;
        for (const KeptType& l_type : i_kept)
        {
            const bool l_valued = !l_type.mp_type->IsNull();
            if (!io_writer.String(l_type.mp_type->GetName()))
                return false;
            io_writer.Byte(l_valued ? 0 : 1);
            io_writer.Int32(static_cast<qint32>(l_type.m_written.size()));
            for (Item* lp_item : l_type.m_written)
            {
                o_ids.Add(lp_item, l_nextId);
                io_writer.Int32(l_nextId++);
                if (l_valued && !io_writer.String(lp_item->GetValue()))
                    return false;
            }
        }
        return true;
    }

    // Every connection between two written items once, seen from its lower id: a
    // partner of a type written earlier has a lower id, so only partners of the
    // item's own type and of later types are looked up. Items are walked in id
    // order, so sorting each item's higher partners sorts them all.
    bool WritePairs(const std::vector<KeptType>& i_kept, const ItemNumbering& i_ids, ImageWriter& io_writer)
    {
        std::vector<std::pair<const Type*, std::size_t>> l_keptIndex;
        for (std::size_t l_index = 0; l_index < i_kept.size(); ++l_index)
            l_keptIndex.push_back({i_kept[l_index].mp_type, l_index});
        std::sort(l_keptIndex.begin(), l_keptIndex.end());
        auto l_indexOf = [&l_keptIndex](const Type* ip_type, std::size_t& o_index) {
            auto l_found = std::lower_bound(l_keptIndex.begin(), l_keptIndex.end(), std::make_pair(ip_type, std::size_t(0)));
            if (l_found == l_keptIndex.end() || l_found->first != ip_type)
                return false;
            o_index = l_found->second;
            return true;
        };

        const qsizetype l_countAt = io_writer.Position();
        io_writer.Int32(0);
        qint64 l_count = 0;
        qint32 l_id = 0;
        std::vector<qint32> l_higher;
        for (std::size_t l_typeIndex = 0; l_typeIndex < i_kept.size(); ++l_typeIndex)
        {
            for (Item* lp_item : i_kept[l_typeIndex].m_written)
            {
                ++l_id;
                l_higher.clear();
                for (const auto& l_partners : lp_item->GetTypeItemsMap())
                {
                    std::size_t l_partnerIndex = 0;
                    if (!l_indexOf(l_partners.first, l_partnerIndex) || l_partnerIndex < l_typeIndex)
                        continue;
                    for (Item* lp_partner : l_partners.second)
                    {
                        qint32 l_partnerId = i_ids.Find(lp_partner);
                        if (l_partnerId > l_id)
                            l_higher.push_back(l_partnerId);
                    }
                }
                std::sort(l_higher.begin(), l_higher.end());
                l_count += static_cast<qint64>(l_higher.size());
                if (l_count > g_maxInt32)
                    return false;
                for (qint32 l_partnerId : l_higher)
                {
                    io_writer.Int32(l_id);
                    io_writer.Int32(l_partnerId);
                }
            }
        }
        io_writer.Patch(l_countAt, static_cast<qint32>(l_count));
        return true;
    }
}

bool DataSaver::Encode(Data* ip_data, QByteArray& o_bytes) const
{
    std::vector<KeptType> l_kept = KeptTypes(*ip_data, m_savedTypes, m_savedByConnectionTypes);
    qint64 l_itemCount = 0;
    qint64 l_recordBytes = 0;
    CollectWrittenItems(l_kept, l_itemCount, l_recordBytes);
    if (l_itemCount > g_maxInt32)
        return false;

    ImageWriter l_writer(o_bytes);
    // The pairs come on top; most items have a few partners.
    l_writer.Reserve(4 + l_recordBytes + 4 + l_itemCount * 16);
    ItemNumbering l_ids;
    l_ids.Reserve(static_cast<std::size_t>(l_itemCount));
    return WriteTypeRecords(l_kept, l_ids, l_writer) && WritePairs(l_kept, l_ids, l_writer);
}
