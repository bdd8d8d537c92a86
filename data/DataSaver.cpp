#include "data/DataSaver.h"

#include "data/Data.h"

#include "data/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

// The file: int32 type count; per type (by name) its name, a null-flag byte, an
// int32 item count and per item an int32 id and, for valued types, the value;
// then an int32 pair count and the pairs (lower id, higher id), sorted. Integers
// are little-endian; a string is an int32 byte count and the bytes.

DataSaver* dataSaver = nullptr;

namespace
{
    const qint32 g_maxInt32 = std::numeric_limits<qint32>::max();

    void WriteInt32(QByteArray& o_bytes, qint32 i_value)
    {
        char l_bytes[4];
        qToLittleEndian(i_value, l_bytes);
        o_bytes.append(l_bytes, 4);
    }

    bool WriteString(QByteArray& o_bytes, const std::string& i_string)
    {
        if (i_string.size() > static_cast<std::size_t>(g_maxInt32))
            return false;
        WriteInt32(o_bytes, static_cast<qint32>(i_string.size()));
        o_bytes.append(i_string.data(), static_cast<qsizetype>(i_string.size()));
        return true;
    }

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

    // Replaces i_path with i_bytes, or leaves it as it was: the bytes go to a new file
    // beside it, reach the disk, and only then take its name. The new file is the
    // user's alone from its creation on (it holds the login password); a file that
    // already exists keeps the mode its owner gave it.
    bool WriteWhole(const QString& i_path, const QByteArray& i_bytes)
    {
        QFileInfo l_target(i_path);
        const QByteArray l_path = QFile::encodeName(l_target.isSymLink() ? l_target.symLinkTarget() : i_path);
        QByteArray l_temporary = l_path + ".XXXXXX";
        const int l_file = mkstemp(l_temporary.data());
        if (l_file < 0)
            return false;
        bool l_written = true;
        struct stat l_old;
        if (stat(l_path.constData(), &l_old) == 0 && fchmod(l_file, l_old.st_mode & 07777) != 0)
            l_written = false;
        for (qsizetype l_done = 0; l_written && l_done < i_bytes.size();)
        {
            ssize_t l_count = write(l_file, i_bytes.constData() + l_done, static_cast<std::size_t>(i_bytes.size() - l_done));
            if (l_count < 0 && errno == EINTR)
                continue;
            if (l_count <= 0)
                l_written = false;
            else
                l_done += l_count;
        }
        if (l_written && fdatasync(l_file) != 0)
            l_written = false;
        if (close(l_file) != 0)
            l_written = false;
        if (!l_written || rename(l_temporary.constData(), l_path.constData()) != 0)
        {
            unlink(l_temporary.constData());
            return false;
        }
        return true;
    }

    QString AbsolutePath(const QString& i_path)
    {
        return QFileInfo(i_path).absoluteFilePath();
    }
}

DataSaver::DataSaver()
{
    dataSaver = this;
}

DataSaver::~DataSaver()
{
    if (dataSaver == this)
        dataSaver = nullptr;
}

void DataSaver::AddSavedByConnectionType(std::string i_type, std::string i_requiredType)
{
    m_savedByConnectionTypes[i_type].insert(i_requiredType);
}

bool DataSaver::IsKnownType(const std::string& i_type) const
{
    return m_savedTypes.count(i_type) != 0 || m_savedByConnectionTypes.count(i_type) != 0;
}

bool DataSaver::Save(Data* ip_data, const char* ip_fileName)
{
    const QString l_path = QFile::decodeName(ip_fileName);
    if (!m_keptFile.isEmpty() && QDir::cleanPath(AbsolutePath(l_path)) == m_keptFile)
    {
        Log("Data File", 1, "Not saving over " + l_path + ": the file that was there could not be read or copied aside");
        return false;
    }
    QByteArray l_bytes;
    if (!Encode(ip_data, l_bytes))
        return false;
    // Written beside the old file and then put in its place, so an interrupted or
    // failed save leaves the previous file whole.
    return WriteWhole(l_path, l_bytes);
}

bool DataSaver::Encode(Data* ip_data, QByteArray& o_bytes) const
{
    TypeMap l_typeMap;
    ip_data->GetTypes(l_typeMap);

    // The kept types in name order. A type kept by connection comes with the types
    // one of its items must be connected to; required types that are not declared
    // cannot hold a partner. The written items of a type take the consecutive ids
    // from m_firstId on, in address order, so an item's id is found by a binary
    // search in its type's block.
    struct KeptType
    {
        Type* mp_type;
        bool m_whole;
        std::vector<Type*> m_required;
        std::vector<Item*> m_written;
        qint32 m_firstId = 0;
    };
    std::vector<KeptType> l_keptTypes;
    for (const auto& l_entry : l_typeMap)
    {
        if (m_savedTypes.count(l_entry.first) != 0)
        {
            l_keptTypes.push_back({l_entry.second, true, {}, {}});
            continue;
        }
        auto l_byConnection = m_savedByConnectionTypes.find(l_entry.first);
        if (l_byConnection == m_savedByConnectionTypes.end())
            continue;
        KeptType l_kept{l_entry.second, false, {}, {}};
        for (const std::string& l_requiredName : l_byConnection->second)
        {
            auto l_requiredType = l_typeMap.find(l_requiredName);
            if (l_requiredType != l_typeMap.end())
                l_kept.m_required.push_back(l_requiredType->second);
        }
        l_keptTypes.push_back(std::move(l_kept));
    }
    std::unordered_map<Type*, std::size_t> l_keptIndex;
    for (std::size_t l_index = 0; l_index < l_keptTypes.size(); ++l_index)
        l_keptIndex.emplace(l_keptTypes[l_index].mp_type, l_index);

    o_bytes.clear();
    WriteInt32(o_bytes, static_cast<qint32>(l_keptTypes.size()));

    qint64 l_nextId = 1;
    for (KeptType& l_kept : l_keptTypes)
    {
        Type* lp_type = l_kept.mp_type;
        ItemSet l_all = lp_type->GetItems();
        l_kept.m_written.reserve(l_all.size());
        for (Item* lp_item : l_all)
        {
            bool l_keep = l_kept.m_whole;
            for (Type* lp_required : l_kept.m_required)
            {
                if (lp_item->GetTypeItemsMap().count(lp_required) != 0)
                {
                    l_keep = true;
                    break;
                }
            }
            if (l_keep)
                l_kept.m_written.push_back(lp_item);
        }

        if (l_nextId - 1 + static_cast<qint64>(l_kept.m_written.size()) > g_maxInt32 || !WriteString(o_bytes, lp_type->GetName()))
            return false;
        l_kept.m_firstId = static_cast<qint32>(l_nextId);
        o_bytes.append(static_cast<char>(lp_type->IsNull() ? 1 : 0));
        WriteInt32(o_bytes, static_cast<qint32>(l_kept.m_written.size()));
        for (Item* lp_item : l_kept.m_written)
        {
            WriteInt32(o_bytes, static_cast<qint32>(l_nextId++));
            if (!lp_type->IsNull() && !WriteString(o_bytes, lp_item->GetValue()))
                return false;
        }
    }

    // Every connection between two written items, seen from its lower end only:
    // partners of a type written earlier all have lower ids.
    std::vector<std::pair<qint32, qint32>> l_pairs;
    for (std::size_t l_keptNumber = 0; l_keptNumber < l_keptTypes.size(); ++l_keptNumber)
    {
        const KeptType& l_kept = l_keptTypes[l_keptNumber];
        for (std::size_t l_index = 0; l_index < l_kept.m_written.size(); ++l_index)
        {
            qint32 l_id = l_kept.m_firstId + static_cast<qint32>(l_index);
            for (const auto& l_partners : l_kept.m_written[l_index]->GetTypeItemsMap())
            {
                auto l_partnerKept = l_keptIndex.find(l_partners.first);
                if (l_partnerKept == l_keptIndex.end() || l_partnerKept->second < l_keptNumber)
                    continue;
                const KeptType& l_partnerType = l_keptTypes[l_partnerKept->second];
                for (Item* lp_partner : l_partners.second)
                {
                    auto l_found = std::lower_bound(l_partnerType.m_written.begin(), l_partnerType.m_written.end(), lp_partner, std::less<Item*>());
                    if (l_found == l_partnerType.m_written.end() || *l_found != lp_partner)
                        continue;
                    qint32 l_partnerId = l_partnerType.m_firstId + static_cast<qint32>(l_found - l_partnerType.m_written.begin());
                    if (l_id < l_partnerId)
                        l_pairs.push_back({l_id, l_partnerId});
                }
            }
        }
    }
    std::sort(l_pairs.begin(), l_pairs.end());
    if (l_pairs.size() > static_cast<std::size_t>(g_maxInt32))
        return false;
    WriteInt32(o_bytes, static_cast<qint32>(l_pairs.size()));
    for (const auto& l_pair : l_pairs)
    {
        WriteInt32(o_bytes, l_pair.first);
        WriteInt32(o_bytes, l_pair.second);
    }
    return true;
}

void DataSaver::Load(Data* ip_data, const char* ip_fileName)
{
    const QString l_path = QFile::decodeName(ip_fileName);
    QFile l_file(l_path);
    if (l_file.open(QIODevice::ReadOnly))
    {
        QByteArray l_bytes = l_file.readAll();
        if (l_file.error() != QFileDevice::NoError)
            KeepAside(l_path, nullptr, l_file.errorString());
        // The next save replaces the file with the defaults, and what the damaged
        // one still holds may matter to its owner.
        else if (!Apply(ip_data, l_bytes))
            KeepAside(l_path, &l_bytes, "it is damaged");
    }
    // Only a missing file is the normal first start; any other file the next save
    // would silently destroy.
    else if (QFileInfo(l_path).isFile())
        KeepAside(l_path, nullptr, l_file.errorString());
    EmitDataLoaded();
}

void DataSaver::KeepAside(const QString& i_path, const QByteArray* ip_bytes, const QString& i_reason)
{
    const QString l_aside = i_path + ".damaged";
    QByteArray l_bytes;
    bool l_read = ip_bytes != nullptr;
    if (l_read)
        l_bytes = *ip_bytes;
    else
    {
        QFile l_file(i_path);
        l_read = l_file.open(QIODevice::ReadOnly);
        if (l_read)
        {
            l_bytes = l_file.readAll();
            l_read = l_file.error() == QFileDevice::NoError;
        }
    }
    if (l_read && WriteWhole(l_aside, l_bytes))
    {
        Log("Data File", 1, "The data file " + i_path + " was not loaded (" + i_reason + "); it is kept as " + l_aside);
        return;
    }
    m_keptFile = QDir::cleanPath(AbsolutePath(i_path));
    Log("Data File", 1,
        "The data file " + i_path + " was not loaded (" + i_reason + ") and could not be copied to " + l_aside +
            "; it will not be saved over in this run");
}

bool DataSaver::Apply(Data* ip_data, const QByteArray& i_file) const
{
    // One stored item of a known type; its value stays in the file image.
    struct StoredItem
    {
        Type* mp_type;
        qint32 m_id;
        qsizetype m_valueOffset;
        qsizetype m_valueLength;
    };

    // First the whole file is read and checked; the graph is not touched until
    // it has proved complete, so a damaged file leaves the defaults as they were.
    Reader l_reader(i_file);
    qint32 l_typeCount = 0;
    if (!l_reader.ReadCount(l_typeCount, 4 + 1 + 4))
        return false;
    std::vector<StoredItem> l_storedItems;
    for (qint32 l_typeIndex = 0; l_typeIndex < l_typeCount; ++l_typeIndex)
    {
        std::string l_name;
        quint8 l_isNull = 0;
        if (!l_reader.ReadString(l_name) || !l_reader.ReadByte(l_isNull) || l_isNull > 1)
            return false;
        // Types nobody keeps any more are read past; their ids stay unrecorded, so
        // their connections go with them.
        Type* lp_type = nullptr;
        if (IsKnownType(l_name))
        {
            lp_type = ip_data->GetType(l_name);
            if (lp_type->IsNull() != (l_isNull == 1))
                return false;
        }
        qint32 l_itemCount = 0;
        if (!l_reader.ReadCount(l_itemCount, l_isNull ? 4 : 8))
            return false;
        if (lp_type)
            l_storedItems.reserve(l_storedItems.size() + static_cast<std::size_t>(l_itemCount));
        for (qint32 l_itemIndex = 0; l_itemIndex < l_itemCount; ++l_itemIndex)
        {
            qint32 l_id = 0;
            const char* lp_value = nullptr;
            qsizetype l_valueLength = 0;
            if (!l_reader.ReadInt32(l_id) || (!l_isNull && !l_reader.ReadText(lp_value, l_valueLength)))
                return false;
            if (lp_type)
                l_storedItems.push_back({lp_type, l_id, lp_value ? lp_value - i_file.constData() : 0, l_valueLength});
        }
    }

    // Id to stored item; of records that repeat an id, the last one counts.
    std::vector<std::pair<qint32, std::size_t>> l_ids;
    l_ids.reserve(l_storedItems.size());
    for (std::size_t l_index = 0; l_index < l_storedItems.size(); ++l_index)
        l_ids.push_back({l_storedItems[l_index].m_id, l_index});
    if (!std::is_sorted(l_ids.begin(), l_ids.end()))
        std::sort(l_ids.begin(), l_ids.end());
    auto l_find = [&l_ids](qint32 i_id, std::size_t& o_index) {
        auto l_after = std::upper_bound(l_ids.begin(), l_ids.end(), std::make_pair(i_id, std::numeric_limits<std::size_t>::max()));
        if (l_after == l_ids.begin() || (l_after - 1)->first != i_id)
            return false;
        o_index = (l_after - 1)->second;
        return true;
    };

    qint32 l_pairCount = 0;
    if (!l_reader.ReadCount(l_pairCount, 8))
        return false;
    std::vector<std::pair<std::size_t, std::size_t>> l_pairs;
    l_pairs.reserve(static_cast<std::size_t>(l_pairCount));
    for (qint32 l_index = 0; l_index < l_pairCount; ++l_index)
    {
        qint32 l_first = 0;
        qint32 l_second = 0;
        if (!l_reader.ReadInt32(l_first) || !l_reader.ReadInt32(l_second))
            return false;
        std::size_t l_firstItem = 0;
        std::size_t l_secondItem = 0;
        if (!l_find(l_first, l_firstItem) || !l_find(l_second, l_secondItem))
            continue;
        // The graph refuses to connect types that are not related (a relation that
        // a later version dropped): only that pair is lost, not the whole file.
        if (!l_storedItems[l_firstItem].mp_type->IsRelated(l_storedItems[l_secondItem].mp_type))
            continue;
        l_pairs.push_back({l_firstItem, l_secondItem});
    }
    if (!l_reader.AtEnd())
        return false;

    // Valued items are found or made by value, so stored values join the items the
    // defaults made; null items are always made anew. The items are held across the
    // events that making and connecting them fire: one batch keeps any that a
    // handler removes allocated (and refusing new partners) until the load is over.
    Data::NotificationScope l_batch(*ip_data);
    std::vector<Item*> l_items;
    l_items.reserve(l_storedItems.size());
    for (const StoredItem& l_stored : l_storedItems)
    {
        if (l_stored.mp_type->IsNull())
            l_items.push_back(l_stored.mp_type->NewItem());
        else
            l_items.push_back(l_stored.mp_type->NewItem(Value(std::string(i_file.constData() + l_stored.m_valueOffset, static_cast<std::size_t>(l_stored.m_valueLength)))));
    }
    for (const auto& l_pair : l_pairs)
    {
        Item* lp_first = l_items[l_pair.first];
        Item* lp_second = l_items[l_pair.second];
        if (lp_first != lp_second)
            lp_first->Connect(lp_second);
    }
    return true;
}

void DataSaver::EmitDataLoaded()
{
    // A copy: a handler may register another while it runs.
    std::set<DataLoadedEventHandler*> l_handlers = m_dataLoadedEventHandlers;
    for (DataLoadedEventHandler* lp_handler : l_handlers)
        lp_handler->DataLoaded();
}
