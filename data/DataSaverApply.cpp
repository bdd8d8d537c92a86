// Reading the bytes of the data file back into the graph. The whole image is read
// and checked first; the graph is not touched until it has proved complete, so a
// damaged file leaves the defaults as they were.

#include "data/DataSaver.h"

#include "data/Data.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace
{
    // Reads the file image front to back and never past its end: every length and
    // count is checked against the bytes left before anything is taken or reserved.
    class Reader
    {
    public:
        explicit Reader(const QByteArray& i_bytes) : mp_next(i_bytes.constData()), mp_end(i_bytes.constData() + i_bytes.size()) {}

        bool AtEnd() const { return mp_next == mp_end; }

        bool ReadInt32(qint32& o_value)
        {
            if (Left() < 4)
                return false;
            o_value = qFromLittleEndian<qint32>(mp_next);
            mp_next += 4;
            return true;
        }

        bool ReadByte(quint8& o_value)
        {
            if (Left() < 1)
                return false;
            o_value = static_cast<quint8>(*mp_next);
            ++mp_next;
            return true;
        }

        // The stored bytes up to the first NUL among them, left where they are.
        bool ReadText(const char*& o_text, qsizetype& o_length)
        {
            qint32 l_length = 0;
            if (!ReadInt32(l_length) || l_length < 0 || l_length > Left())
                return false;
            const void* lp_nul = std::memchr(mp_next, '\0', static_cast<std::size_t>(l_length));
            o_text = mp_next;
            o_length = lp_nul ? static_cast<const char*>(lp_nul) - mp_next : l_length;
            mp_next += l_length;
            return true;
        }

        bool ReadString(std::string& o_string)
        {
            const char* lp_text = nullptr;
            qsizetype l_length = 0;
            if (!ReadText(lp_text, l_length))
                return false;
            o_string.assign(lp_text, static_cast<std::size_t>(l_length));
            return true;
        }

        // A count of records that take at least i_recordSize bytes each: one that the
        // rest of the file cannot hold is damage, as is a negative one.
        bool ReadCount(qint32& o_count, qsizetype i_recordSize)
        {
            if (!ReadInt32(o_count) || o_count < 0)
                return false;
            return o_count <= Left() / i_recordSize;
        }

    private:
        qsizetype Left() const { return mp_end - mp_next; }

        const char* mp_next;
        const char* mp_end;
    };

    // One stored item of a known type; its value stays in the file image.
    struct StoredItem
    {
        Type* mp_type;
        qint32 m_id;
        qsizetype m_valueOffset;
        qsizetype m_valueLength;
    };

    // What the checked image asks of the graph: the items to make, in file order, and
    // the pairs to connect, as indexes into them.
    struct FileImage
    {
        std::vector<StoredItem> m_items;
        std::vector<std::pair<std::size_t, std::size_t>> m_pairs;
    };

    // The type records. Types nobody keeps any more (i_isKnown false) are read past;
    // their ids stay unrecorded, so their connections go with them.
    template <typename IsKnown>
    bool ReadTypeRecords(Data& io_data, const QByteArray& i_file, Reader& io_reader, const IsKnown& i_isKnown, FileImage& o_image)
    {
        qint32 l_typeCount = 0;
        if (!io_reader.ReadCount(l_typeCount, 4 + 1 + 4))
            return false;
        for (qint32 l_typeIndex = 0; l_typeIndex < l_typeCount; ++l_typeIndex)
        {
            std::string l_name;
            quint8 l_isNull = 0;
            if (!io_reader.ReadString(l_name) || !io_reader.ReadByte(l_isNull) || l_isNull > 1)
                return false;
            Type* lp_type = nullptr;
            if (i_isKnown(l_name))
            {
                lp_type = io_data.GetType(l_name);
                if (lp_type->IsNull() != (l_isNull == 1))
                    return false;
            }
            qint32 l_itemCount = 0;
            if (!io_reader.ReadCount(l_itemCount, l_isNull ? 4 : 8))
                return false;
            if (lp_type)
                o_image.m_items.reserve(o_image.m_items.size() + static_cast<std::size_t>(l_itemCount));
            for (qint32 l_itemIndex = 0; l_itemIndex < l_itemCount; ++l_itemIndex)
            {
                qint32 l_id = 0;
                const char* lp_value = nullptr;
                qsizetype l_valueLength = 0;
                if (!io_reader.ReadInt32(l_id) || (!l_isNull && !io_reader.ReadText(lp_value, l_valueLength)))
                    return false;
                if (lp_type)
                    o_image.m_items.push_back({lp_type, l_id, lp_value ? lp_value - i_file.constData() : 0, l_valueLength});
            }
        }
        return true;
    }

    // Id to stored item; of records that repeat an id, the last one counts.
    class StoredIds
    {
    public:
        explicit StoredIds(const std::vector<StoredItem>& i_items)
        {
            m_ids.reserve(i_items.size());
            for (std::size_t l_index = 0; l_index < i_items.size(); ++l_index)
                m_ids.push_back({i_items[l_index].m_id, l_index});
            if (!std::is_sorted(m_ids.begin(), m_ids.end()))
                std::sort(m_ids.begin(), m_ids.end());
        }

        bool Find(qint32 i_id, std::size_t& o_index) const
        {
            auto l_after = std::upper_bound(m_ids.begin(), m_ids.end(), std::make_pair(i_id, std::numeric_limits<std::size_t>::max()));
            if (l_after == m_ids.begin() || (l_after - 1)->first != i_id)
                return false;
            o_index = (l_after - 1)->second;
            return true;
        }

    private:
        std::vector<std::pair<qint32, std::size_t>> m_ids;
    };

    // The connection records, which must end the image.
    bool ReadPairs(Reader& io_reader, FileImage& io_image)
    {
        qint32 l_pairCount = 0;
        if (!io_reader.ReadCount(l_pairCount, 8))
            return false;
        const StoredIds l_ids(io_image.m_items);
        io_image.m_pairs.reserve(static_cast<std::size_t>(l_pairCount));
        for (qint32 l_index = 0; l_index < l_pairCount; ++l_index)
        {
            qint32 l_first = 0;
            qint32 l_second = 0;
            if (!io_reader.ReadInt32(l_first) || !io_reader.ReadInt32(l_second))
                return false;
            std::size_t l_firstItem = 0;
            std::size_t l_secondItem = 0;
            if (!l_ids.Find(l_first, l_firstItem) || !l_ids.Find(l_second, l_secondItem))
                continue;
            // The graph refuses to connect types that are not related (a relation that
            // a later version dropped): only that pair is lost, not the whole file.
            if (!io_image.m_items[l_firstItem].mp_type->IsRelated(io_image.m_items[l_secondItem].mp_type))
                continue;
            io_image.m_pairs.push_back({l_firstItem, l_secondItem});
        }
        return io_reader.AtEnd();
    }

    // Valued items are found or made by value, so stored values join the items the
    // defaults made; null items are always made anew. The items are held across the
    // events that making and connecting them fire: one batch keeps any that a
    // handler removes allocated (and refusing new partners) until the load is over.
    void MakeItemsAndConnections(Data& io_data, const QByteArray& i_file, const FileImage& i_image)
    {
        Data::NotificationScope l_batch(io_data);
        std::vector<Item*> l_items;
        l_items.reserve(i_image.m_items.size());
        for (const StoredItem& l_stored : i_image.m_items)
        {
            if (l_stored.mp_type->IsNull())
                l_items.push_back(l_stored.mp_type->NewItem());
            else
                l_items.push_back(l_stored.mp_type->NewItem(
                    Value(std::string(i_file.constData() + l_stored.m_valueOffset, static_cast<std::size_t>(l_stored.m_valueLength)))));
        }
        for (const auto& l_pair : i_image.m_pairs)
        {
            Item* lp_first = l_items[l_pair.first];
            Item* lp_second = l_items[l_pair.second];
            if (lp_first != lp_second)
                lp_first->Connect(lp_second);
        }
    }
}

bool DataSaver::Apply(Data* ip_data, const QByteArray& i_file) const
{
    Reader l_reader(i_file);
    FileImage l_image;
    auto l_isKnown = [this](const std::string& i_name) { return IsKnownType(i_name); };
    if (!ReadTypeRecords(*ip_data, i_file, l_reader, l_isKnown, l_image) || !ReadPairs(l_reader, l_image))
        return false;
    MakeItemsAndConnections(*ip_data, i_file, l_image);
    return true;
}
