/*
 * Tests DataSaver, which writes selected types of a Data graph to a binary file and reads them
 * back into another graph. The file, as the expected bytes show, holds a type count, then for each
 * kept type its name, a null flag, an item count and per item an id followed by a value unless the
 * type is null, then a count of connection pairs given as two ids each. A type is kept whole, or
 * item by item only when the item is connected to a required type. The tests check exact bytes,
 * round trips, types the loading graph lacks, DataLoaded handlers, damaged files copied aside as
 * ".damaged" while the defaults stay, saves that replace the file as a whole with owner-only
 * permissions, failed saves, handlers that remove items during a load, files that must not be
 * saved over, and the modes of new files while they are written. Graph builds the same fixture for
 * each test and wraps Save and Load.
 */
#include <QtTest>
#include <QTemporaryDir>
#include <QtEndian>

#include <csignal>
#include <string>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data/Data.h"
#include "data/DataSaver.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

// Every test builds its own graph and saver, so type names never clash with the
// program-wide graph.

namespace
{
    // A file image written field by field: little-endian int32s, bytes, and
    // strings as an int32 length and the bytes.
    class Bytes
    {
    public:
        // qToLittleEndian fixes the byte order whatever the host uses: 6 becomes the bytes 06 00
        // 00 00.
        Bytes& Int(qint32 i_value)
        {
            char l_bytes[4];
            qToLittleEndian(i_value, l_bytes);
            m_bytes.append(l_bytes, 4);
            return *this;
        }
        Bytes& Byte(quint8 i_value)
        {
            m_bytes.append(static_cast<char>(i_value));
            return *this;
        }
        // The length prefix counts bytes: "jazz" becomes 04 00 00 00 followed by the four letters.
        Bytes& Str(const QByteArray& i_text)
        {
            Int(static_cast<qint32>(i_text.size()));
            m_bytes.append(i_text);
            return *this;
        }
        // Lets a Bytes be used as QByteArray directly, as in QByteArray(l_file) when adding test
        // rows.
        operator QByteArray() const { return m_bytes; }

    private:
        QByteArray m_bytes;
    };

    // Settings, wish list and user list as the program declares and keeps them,
    // plus a flag that is never kept, a kept type that is never declared and a
    // required type that is never declared.
    struct Graph
    {
        // Declared before m_saver, so the graph is built first and destroyed after the saver.
        Data m_data;
        DataSaver m_saver;
        Type* mp_global;
        Type* mp_value;
        Type* mp_wish;
        Type* mp_enabled;
        Type* mp_user;
        Type* mp_inList;
        Type* mp_online;

        // The saver is told of "sizer_window" and "download_entry", which are never declared; the
        // expected files in save_data list only six types, so a kept type the graph does not
        // declare is left out of the file.
        Graph()
        {
            mp_global = m_data.NewType("global", true, false, true);
            mp_value = m_data.NewType("global_value", false, false, true);
            mp_global->RelateToType(mp_value, Many, One, false);
            mp_wish = m_data.NewType("wish_list_item", true, false, true);
            mp_enabled = m_data.NewType("wish_list_item_enabled", false, true, true);
            mp_wish->RelateToType(mp_enabled, Many, One, false);
            mp_user = m_data.NewType("user", false, false, true);
            mp_inList = m_data.NewType("in_user_list", false, true, true);
            mp_online = m_data.NewType("is_online", false, true, true);
            mp_user->RelateToType(mp_inList, Many, One, false);
            mp_user->RelateToType(mp_online, Many, One, false);

            m_saver.AddSavedType("global");
            m_saver.AddSavedType("wish_list_item");
            m_saver.AddSavedType("wish_list_item_enabled");
            m_saver.AddSavedType("in_user_list");
            m_saver.AddSavedType("sizer_window");
            // Items of the first type are written only when connected to an item of the second: in
            // KeptThroughPartnerOnly the value "orphan" and the unlisted user "bob" are left out.
            m_saver.AddSavedByConnectionType("global_value", "global");
            m_saver.AddSavedByConnectionType("user", "in_user_list");
            m_saver.AddSavedByConnectionType("user", "download_entry");
        }

        void Set(const std::string& i_key, const std::string& i_value) { mp_global->NewItem(i_key)->Connect(mp_value->NewItem(i_value)); }
        void Wish(const char* ip_text, bool i_enabled)
        {
            // An enabled wish is connected to the type's global null item, one item shared by
            // every enabled wish; a disabled wish has no partner of that type.
            Item* lp_wish = mp_wish->NewItem(ip_text);
            if (i_enabled)
                lp_wish->Connect(mp_enabled->GetGlobalNullItem());
        }
        void User(const char* ip_name, bool i_listed, bool i_online)
        {
            Item* lp_user = mp_user->NewItem(ip_name);
            if (i_listed)
                lp_user->Connect(mp_inList->GetGlobalNullItem());
            if (i_online)
                lp_user->Connect(mp_online->GetGlobalNullItem());
        }

        // The two marker strings tell apart a missing key and a key without a value when a
        // comparison fails; with several values only the first is read.
        QString Setting(const std::string& i_key)
        {
            ItemPtr l_key = mp_global->HasItem(i_key);
            if (l_key.IsNull())
                return "<no key>";
            auto l_value = l_key->GetTypeItemsMap().find(mp_value);
            if (l_value == l_key->GetTypeItemsMap().end())
                return "<no value>";
            return QString::fromStdString((*l_value->second.begin())->GetValue());
        }

        // Save reports success; the path goes through QFile::encodeName so it reaches the file
        // system in its encoding.
        bool Save(const QString& i_path) { return m_saver.Save(&m_data, QFile::encodeName(i_path).constData()); }
        // Load returns nothing: tests judge it by the graph's contents, the ".damaged" copy and
        // the DataLoaded handlers.
        void Load(const QString& i_path) { m_saver.Load(&m_data, QFile::encodeName(i_path).constData()); }
    };

    // Items of a null type carry no value and show as "#", as in "wish_list_item_enabled:#".
    QString Name(Item* ip_item)
    {
        QString l_name = QString::fromStdString(ip_item->GetType()->GetName()) + ":";
        return l_name + (ip_item->GetType()->IsNull() ? QString("#") : QString::fromStdString(ip_item->GetValue()));
    }

    // The graph as sorted lines "type:value -> partners", null items as "#": equal
    // for equal graphs whatever the item addresses, and a duplicate shows twice.
    QStringList Describe(Data& i_data)
    {
        TypeMap l_types;
        i_data.GetTypes(l_types);
        QStringList l_lines;
        for (const auto& l_type : l_types)
        {
            for (Item* lp_item : l_type.second->GetItems())
            {
                QStringList l_partners;
                for (const auto& l_entry : lp_item->GetTypeItemsMap())
                    for (Item* lp_partner : l_entry.second)
                        l_partners << Name(lp_partner);
                // Partners are sorted so the order of the type-items map does not affect the line.
                l_partners.sort();
                l_lines << Name(lp_item) + " -> " + l_partners.join(", ");
            }
        }
        l_lines.sort();
        return l_lines;
    }

    // Takes the list by value, so expected lists can stay in a readable order in the source and be
    // sorted only for the comparison.
    QStringList Sorted(QStringList i_lines)
    {
        i_lines.sort();
        return i_lines;
    }

    // "<missing>" makes an absent file show plainly in a failed QCOMPARE instead of as empty
    // bytes.
    QByteArray ReadFile(const QString& i_path)
    {
        QFile l_file(i_path);
        if (!l_file.open(QIODevice::ReadOnly))
            return "<missing>";
        return l_file.readAll();
    }

    // A failing QVERIFY or QCOMPARE here records the failure but returns only from this helper;
    // the calling test goes on.
    void WriteFile(const QString& i_path, const QByteArray& i_bytes)
    {
        QFile l_file(i_path);
        QVERIFY(l_file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(l_file.write(i_bytes), i_bytes.size());
    }

    // Removes, while the file is being loaded, what the load is about to use.
    struct Remover : DataHandler
    {
        Graph* mp_graph = nullptr;
        QString m_what;

        // Removes each value item as soon as the load adds it, so the loaded keys end up with no
        // value, as the "new value item" row expects.
        void OnAdded(Item* ip_item) { ip_item->Remove(); }
        // With "connected value" the value just connected to a key is removed at once. Otherwise
        // the first connection made to any global item removes key "k2" while it exists: that
        // happens while the pair for "k1" is connected, before "k2" gets its own pair, so only "k1
        // -> v" is left.
        void OnConnected(ConnectionInfo i_info)
        {
            if (m_what == "connected value")
                i_info.mp_item2->Remove();
            else if (ItemPtr l_next = mp_graph->mp_global->HasItem("k2"); !l_next.IsNull())
                l_next.Remove();
        }
    };

    // The file as its layout describes it, built the plain way: kept types in name
    // order, their items in address order, ids from 1, every connection between two
    // written items once as a sorted (lower, higher) pair.
    QByteArray ReferenceImage(Data& i_data, const std::set<std::string>& i_whole,
                              const std::map<std::string, std::set<std::string>>& i_byConnection)
    {
        // Builds the file independently of the saver, so realisticGraphKeepsTheLayout can compare
        // a large graph byte for byte without writing out its expected bytes by hand.
        TypeMap l_types;
        i_data.GetTypes(l_types);
        Bytes l_file;
        std::vector<Type*> l_kept;
        for (const auto& l_type : l_types)
            if (i_whole.count(l_type.first) != 0 || i_byConnection.count(l_type.first) != 0)
                l_kept.push_back(l_type.second);
        // Only declared types are counted, so kept names that the graph never declared add
        // nothing.
        l_file.Int(static_cast<qint32>(l_kept.size()));
        std::map<Item*, qint32> l_ids;
        qint32 l_nextId = 1;
        for (Type* lp_type : l_kept)
        {
            std::vector<Item*> l_written;
            for (Item* lp_item : lp_type->GetItems())
            {
                bool l_keep = i_whole.count(lp_type->GetName()) != 0;
                if (!l_keep)
                    for (const std::string& l_required : i_byConnection.at(lp_type->GetName()))
                        if (l_types.count(l_required) != 0 && lp_item->GetTypeItemsMap().count(l_types[l_required]) != 0)
                            l_keep = true;
                if (l_keep)
                    l_written.push_back(lp_item);
            }
            // The null flag is 1 for a null type, whose items are then written as a bare id.
            l_file.Str(QByteArray::fromStdString(lp_type->GetName())).Byte(lp_type->IsNull() ? 1 : 0).Int(static_cast<qint32>(l_written.size()));
            for (Item* lp_item : l_written)
            {
                // Ids run on across types in writing order, so the items of one type take
                // consecutive ids, and later types continue from there.
                l_ids[lp_item] = l_nextId;
                l_file.Int(l_nextId++);
                if (!lp_type->IsNull())
                    l_file.Str(QByteArray::fromStdString(lp_item->GetValue()));
            }
        }
        // Each connection is met from both of its ends; std::minmax and the set fold both into one
        // pair, and the set orders pairs by lower id, then higher. A connection between ids 2 and
        // 1 gives (1,2) once.
        std::set<std::pair<qint32, qint32>> l_pairs;
        for (const auto& l_written : l_ids)
            for (const auto& l_entry : l_written.first->GetTypeItemsMap())
                for (Item* lp_partner : l_entry.second)
                    if (l_ids.count(lp_partner) != 0)
                        l_pairs.insert(std::minmax(l_written.second, l_ids[lp_partner]));
        l_file.Int(static_cast<qint32>(l_pairs.size()));
        for (const auto& l_pair : l_pairs)
            l_file.Int(l_pair.first).Int(l_pair.second);
        return l_file;
    }

    struct LoadedCounter : DataLoadedEventHandler
    {
        void DataLoaded() override { ++m_count; }
        int m_count = 0;
    };

    // Save cases: each fills a graph; the expected file is exact, so every kept
    // type holds at most one written item (items are written in address order).
    void OneItemPerType(Graph& io_graph)
    {
        io_graph.Set("listening_port", "2235");
        io_graph.Wish("jazz", true);
        // An is_online item: that type is neither kept nor required, so it never appears in the
        // file.
        io_graph.mp_online->NewItem();
    }

    // "ann" is written with the user list's null item, which takes id 3 ahead of her id 4 since
    // "in_user_list" sorts before "user"; "bob" has no list partner and "orphan" no key, so both
    // stay out, as do the is_online connections.
    void KeptThroughPartnerOnly(Graph& io_graph)
    {
        io_graph.Set("listening_port", "2235");
        io_graph.mp_value->NewItem("orphan");
        io_graph.User("bob", false, true);
        io_graph.User("ann", true, true);
    }

    // Kept whole, "orphan" is written even without a global partner and takes id 1; the file has
    // no pairs.
    void KeptWholeAndByConnection(Graph& io_graph)
    {
        io_graph.m_saver.AddSavedType("global_value");
        io_graph.mp_value->NewItem("orphan");
    }

    // Declared in reverse name order, so the hub's partner types are likely met
    // in the opposite order to their ids.
    void IdsAndPairsAcrossTypes(Graph& io_graph)
    {
        Data& l_data = io_graph.m_data;
        Type* lp_e = l_data.NewType("e", true, false, false);
        Type* lp_d = l_data.NewType("d", true, false, false);
        Type* lp_c = l_data.NewType("c", true, false, false);
        Type* lp_b = l_data.NewType("b", true, false, false);
        Type* lp_a = l_data.NewType("a", true, false, false);
        for (Type* lp_type : {lp_e, lp_d, lp_c, lp_b})
            lp_a->RelateToType(lp_type, Many, Many, false);
        lp_b->RelateToType(lp_c, Many, Many, false);
        for (const char* ip_name : {"e", "d", "c", "b", "a"})
            io_graph.m_saver.AddSavedType(ip_name);
        Item* lp_hub = lp_a->NewItem("a1");
        Item* lp_b1 = lp_b->NewItem("b1");
        Item* lp_c1 = lp_c->NewItem("c1");
        lp_hub->Connect(lp_e->NewItem("e1"));
        lp_hub->Connect(lp_d->NewItem("d1"));
        lp_hub->Connect(lp_c1);
        lp_hub->Connect(lp_b1);
        lp_c1->Connect(lp_b1);
        io_graph.Set("k", "v");
    }

    // save_data passes each case as an index into g_saveCases; save runs the builder at that
    // index.
    struct SaveCase
    {
        const char* mp_name;
        void (*mp_build)(Graph&);
    };

    const SaveCase g_saveCases[] = {
        {"one item per type, empty kept types", &OneItemPerType},
        {"items kept by connection need a partner", &KeptThroughPartnerOnly},
        {"type kept whole and by connection", &KeptWholeAndByConnection},
        {"ids across types, pairs sorted", &IdsAndPairsAcrossTypes},
    };

    // Holds a failure condition for one save and lifts it again.
    class SaveFailure
    {
    public:
        ~SaveFailure()
        {
            // Only set when the process ran as root, so switching back to 0 restores the root
            // file-system user.
            if (m_fsuidChanged)
                setfsuid(0);
            if (!m_readOnlyFolder.isEmpty())
                chmod(QFile::encodeName(m_readOnlyFolder).constData(), 0755);
            if (m_limited)
            {
                setrlimit(RLIMIT_FSIZE, &m_oldLimit);
                signal(SIGXFSZ, m_oldHandler);
            }
        }

        // As root the folder's mode stops nothing, so the file-system user is
        // switched to an ordinary one while the save runs.
        bool MakeReadOnly(const QString& i_folder)
        {
            m_readOnlyFolder = i_folder;
            if (chmod(QFile::encodeName(i_folder).constData(), 0555) != 0)
                return false;
            if (geteuid() == 0)
            {
                setfsuid(65534);
                m_fsuidChanged = true;
            }
            // The probe checks that the restriction really holds; if the write still succeeds the
            // caller skips the test instead of failing it.
            QFile l_probe(i_folder + "/probe");
            if (l_probe.open(QIODevice::WriteOnly))
            {
                l_probe.remove();
                return false;
            }
            return true;
        }

        // The file cannot be opened for reading, while its folder can still be
        // listed and written.
        bool MakeUnreadable(const QString& i_folder, const QString& i_file)
        {
            m_readOnlyFolder = i_folder; // restored to 0755 on the way out
            if (chmod(QFile::encodeName(i_folder).constData(), 0777) != 0 || chmod(QFile::encodeName(i_file).constData(), 0) != 0)
                return false;
            if (geteuid() == 0)
            {
                setfsuid(65534);
                m_fsuidChanged = true;
            }
            QFile l_probe(i_file);
            // True only when the file truly cannot be opened for reading under the current
            // file-system user.
            return !l_probe.open(QIODevice::ReadOnly);
        }

        // Writes past i_bytes into any file fail (EFBIG) instead of stopping the process.
        void LimitFileSize(rlim_t i_bytes)
        {
            // Only the soft limit changes; the hard limit is kept from the old value, so the
            // destructor can set the old soft limit back.
            getrlimit(RLIMIT_FSIZE, &m_oldLimit);
            m_oldHandler = signal(SIGXFSZ, SIG_IGN);
            rlimit l_limit = m_oldLimit;
            l_limit.rlim_cur = i_bytes;
            setrlimit(RLIMIT_FSIZE, &l_limit);
            m_limited = true;
        }

    private:
        QString m_readOnlyFolder;
        bool m_fsuidChanged = false;
        bool m_limited = false;
        rlimit m_oldLimit{};
        sighandler_t m_oldHandler = SIG_DFL;
    };
}

class TestDataSaver : public QObject
{
    Q_OBJECT
private slots:
    void save_data();
    void save();
    void roundTripAndReload();
    void unknownTypesAreSkipped();
    void handlersToldOncePerLoad();
    void damagedFiles_data();
    void damagedFiles();
    void saveReplacesTheFileWhole();
    void failedSaveKeepsTheOldFile_data();
    void failedSaveKeepsTheOldFile();
    void realisticGraphKeepsTheLayout();
    void handlersRemoveWhatIsBeingLoaded_data();
    void handlersRemoveWhatIsBeingLoaded();
    void fileThatCannotBeKeptIsNeverSavedOver_data();
    void fileThatCannotBeKeptIsNeverSavedOver();
    void newFileIsNeverOpenToOthers();
};

// Each row carries the builder's index and the exact bytes; the type count covers kept types that
// hold no items.
void TestDataSaver::save_data()
{
    QTest::addColumn<int>("buildCase");
    QTest::addColumn<QByteArray>("expected");

    auto l_emptyWishList = [](Bytes& io_bytes) -> Bytes& { return io_bytes.Str("wish_list_item").Byte(0).Int(0).Str("wish_list_item_enabled").Byte(1).Int(0); };

    {
        Bytes l_file;
        l_file.Int(6);
        l_file.Str("global").Byte(0).Int(1).Int(1).Str("listening_port");
        l_file.Str("global_value").Byte(0).Int(1).Int(2).Str("2235");
        l_file.Str("in_user_list").Byte(1).Int(0);
        l_file.Str("user").Byte(0).Int(0);
        l_file.Str("wish_list_item").Byte(0).Int(1).Int(3).Str("jazz");
        l_file.Str("wish_list_item_enabled").Byte(1).Int(1).Int(4);
        // A pair count of 2, then the pairs (1,2) and (3,4).
        l_file.Int(2).Int(1).Int(2).Int(3).Int(4);
        QTest::newRow(g_saveCases[0].mp_name) << 0 << QByteArray(l_file);
    }
    {
        Bytes l_file;
        l_file.Int(6);
        l_file.Str("global").Byte(0).Int(1).Int(1).Str("listening_port");
        l_file.Str("global_value").Byte(0).Int(1).Int(2).Str("2235");
        l_file.Str("in_user_list").Byte(1).Int(1).Int(3);
        l_file.Str("user").Byte(0).Int(1).Int(4).Str("ann");
        l_emptyWishList(l_file);
        l_file.Int(2).Int(1).Int(2).Int(3).Int(4);
        QTest::newRow(g_saveCases[1].mp_name) << 1 << QByteArray(l_file);
    }
    {
        Bytes l_file;
        l_file.Int(6);
        l_file.Str("global").Byte(0).Int(0);
        l_file.Str("global_value").Byte(0).Int(1).Int(1).Str("orphan");
        l_file.Str("in_user_list").Byte(1).Int(0);
        l_file.Str("user").Byte(0).Int(0);
        l_emptyWishList(l_file);
        l_file.Int(0);
        QTest::newRow(g_saveCases[2].mp_name) << 2 << QByteArray(l_file);
    }
    {
        Bytes l_file;
        l_file.Int(11);
        l_file.Str("a").Byte(0).Int(1).Int(1).Str("a1");
        l_file.Str("b").Byte(0).Int(1).Int(2).Str("b1");
        l_file.Str("c").Byte(0).Int(1).Int(3).Str("c1");
        l_file.Str("d").Byte(0).Int(1).Int(4).Str("d1");
        l_file.Str("e").Byte(0).Int(1).Int(5).Str("e1");
        l_file.Str("global").Byte(0).Int(1).Int(6).Str("k");
        l_file.Str("global_value").Byte(0).Int(1).Int(7).Str("v");
        l_file.Str("in_user_list").Byte(1).Int(0);
        l_file.Str("user").Byte(0).Int(0);
        l_emptyWishList(l_file);
        // Six pairs in sorted order: the hub with b, c, d and e, then b with c, then the key with
        // its value.
        l_file.Int(6).Int(1).Int(2).Int(1).Int(3).Int(1).Int(4).Int(1).Int(5).Int(2).Int(3).Int(6).Int(7);
        QTest::newRow(g_saveCases[3].mp_name) << 3 << QByteArray(l_file);
    }
}

void TestDataSaver::save()
{
    QFETCH(int, buildCase);
    QFETCH(QByteArray, expected);

    QTemporaryDir l_dir;
    QString l_path = l_dir.filePath("client.dat");
    Graph l_graph;
    g_saveCases[buildCase].mp_build(l_graph);
    QVERIFY(l_graph.Save(l_path));
    // Compared as hex with spaces, so a mismatch shows where the bytes part.
    QCOMPARE(ReadFile(l_path).toHex(' '), expected.toHex(' '));
}

void TestDataSaver::roundTripAndReload()
{
    QTemporaryDir l_dir;
    QString l_path = l_dir.filePath("client.dat");
    {
        Graph l_stored;
        l_stored.Set("listening_port", "4000");
        l_stored.Set("username", "ann");
        // A value with a zero byte inside; the expected lines show it coming back as the text
        // before that byte.
        l_stored.Set("note", std::string("ab\0cd", 5));
        l_stored.Wish("jazz", true);
        l_stored.Wish("blues", true);
        l_stored.Wish("rock", false);
        l_stored.User("ann", true, true);
        l_stored.User("bob", true, false);
        l_stored.User("carl", false, true);
        QVERIFY(l_stored.Save(l_path));
    }

    // The target already holds a default port: after the load the key points at "4000" and "2235"
    // stays as a value without a partner. "carl" is not listed, so he is not saved, and is_online
    // is not kept, so nobody comes back online.
    Graph l_graph;
    l_graph.Set("listening_port", "2235");
    LoadedCounter l_counter;
    l_graph.m_saver.AddDataLoadedEventHandler(&l_counter);
    l_graph.Load(l_path);

    QStringList l_expected = {
        "global:listening_port -> global_value:4000",
        "global:note -> global_value:ab",
        "global:username -> global_value:ann",
        "global_value:2235 -> ",
        "global_value:4000 -> global:listening_port",
        "global_value:ab -> global:note",
        "global_value:ann -> global:username",
        "wish_list_item:blues -> wish_list_item_enabled:#",
        "wish_list_item:jazz -> wish_list_item_enabled:#",
        "wish_list_item:rock -> ",
        "wish_list_item_enabled:# -> wish_list_item:blues, wish_list_item:jazz",
        "user:ann -> in_user_list:#",
        "user:bob -> in_user_list:#",
        "in_user_list:# -> user:ann, user:bob",
    };
    QCOMPARE(Describe(l_graph.m_data), Sorted(l_expected));
    QCOMPARE(l_counter.m_count, 1);
    // A sound file leaves no ".damaged" copy.
    QVERIFY(!QFile::exists(l_path + ".damaged"));

    // Valued items are found again by value; each stored null item is made anew
    // and takes over the single-partner ends, leaving the first one alone.
    l_graph.Load(l_path);
    // The second load leaves the earlier null items of both flag types without partners.
    l_expected << "wish_list_item_enabled:# -> " << "in_user_list:# -> ";
    QCOMPARE(Describe(l_graph.m_data), Sorted(l_expected));
    QCOMPARE(l_counter.m_count, 2);
}

// "old_notes" is in the file but the loading graph does not declare it: its item and its pairs are
// skipped, and the remaining ids must still match up.
void TestDataSaver::unknownTypesAreSkipped()
{
    QTemporaryDir l_dir;
    QString l_path = l_dir.filePath("client.dat");
    {
        // "old_notes" sorts between the user list types, so ids after it must
        // still match up.
        Graph l_stored;
        Type* lp_notes = l_stored.m_data.NewType("old_notes", true, false, true);
        lp_notes->RelateToType(l_stored.mp_global, Many, Many, false);
        lp_notes->RelateToType(l_stored.mp_user, Many, Many, false);
        l_stored.m_saver.AddSavedType("old_notes");
        l_stored.Set("listening_port", "4000");
        l_stored.User("ann", true, false);
        Item* lp_note = lp_notes->NewItem("remember the milk");
        lp_note->Connect(l_stored.mp_global->GetItem("listening_port"));
        lp_note->Connect(l_stored.mp_user->GetItem("ann"));
        l_stored.Wish("jazz", true);
        QVERIFY(l_stored.Save(l_path));
        // Makes sure the note really is in the file, so the missing note after the load shows
        // skipping and not a note that was never saved.
        QVERIFY(ReadFile(l_path).contains("remember the milk"));
    }

    Graph l_graph;
    l_graph.Load(l_path);
    QStringList l_expected = {
        "global:listening_port -> global_value:4000",
        "global_value:4000 -> global:listening_port",
        "in_user_list:# -> user:ann",
        "user:ann -> in_user_list:#",
        "wish_list_item:jazz -> wish_list_item_enabled:#",
        "wish_list_item_enabled:# -> wish_list_item:jazz",
    };
    QCOMPARE(Describe(l_graph.m_data), Sorted(l_expected));
    QVERIFY(!QFile::exists(l_path + ".damaged"));
}

void TestDataSaver::handlersToldOncePerLoad()
{
    QTemporaryDir l_dir;
    QString l_path = l_dir.filePath("client.dat");
    Graph l_graph;
    LoadedCounter l_first;
    LoadedCounter l_second;
    l_graph.m_saver.AddDataLoadedEventHandler(&l_first);
    l_graph.m_saver.AddDataLoadedEventHandler(&l_second);
    // l_first is added twice, yet the counts rise by one per load.
    l_graph.m_saver.AddDataLoadedEventHandler(&l_first);

    // The file does not exist yet: the handlers are still told.
    l_graph.Load(l_path);
    QCOMPARE(l_first.m_count, 1);
    QCOMPARE(l_second.m_count, 1);

    QVERIFY(l_graph.Save(l_path));
    l_graph.Load(l_path);
    QCOMPARE(l_first.m_count, 2);
    QCOMPARE(l_second.m_count, 2);

    // A path that cannot be read as a file.
    l_graph.Load(l_dir.path());
    QCOMPARE(l_first.m_count, 3);
    QCOMPARE(l_second.m_count, 3);
}

void TestDataSaver::damagedFiles_data()
{
    // An empty "loaded" means damaged: the defaults must stay.
    QTest::addColumn<QByteArray>("file");
    // "loaded" holds the sorted lines the graph must show after the load.
    QTest::addColumn<QStringList>("loaded");

    // The sound file that every damaged one below departs from.
    auto l_settings = [](Bytes& io_bytes) -> Bytes& { return io_bytes.Str("global").Byte(0).Int(1).Int(1).Str("listening_port").Str("global_value").Byte(0).Int(1).Int(2).Str("4000"); };
    auto l_wish = [](Bytes& io_bytes) -> Bytes& { return io_bytes.Str("wish_list_item").Byte(0).Int(1).Int(3).Str("jazz").Str("wish_list_item_enabled").Byte(1).Int(1).Int(4); };
    Bytes l_sound;
    l_settings(l_sound.Int(4));
    // Four types, then two pairs (1,2) and (3,4).
    l_wish(l_sound).Int(2).Int(1).Int(2).Int(3).Int(4);
    QByteArray l_soundFile = l_sound;
    const QStringList l_loaded = {
        "global:listening_port -> global_value:4000",
        "global_value:2235 -> ",
        "global_value:4000 -> global:listening_port",
        "wish_list_item:jazz -> wish_list_item_enabled:#",
        "wish_list_item_enabled:# -> wish_list_item:jazz",
    };
    const QStringList l_damaged;
    QTest::newRow("sound file") << l_soundFile << l_loaded;
    {
        Bytes l_file;
        // Ids are only labels matched between items and pairs: 9, -5 and a reordered 1 load as
        // well as 1 to 4.
        l_file.Int(4).Str("global").Byte(0).Int(1).Int(9).Str("listening_port").Str("global_value").Byte(0).Int(1).Int(-5).Str("4000");
        l_file.Str("wish_list_item").Byte(0).Int(1).Int(3).Str("jazz").Str("wish_list_item_enabled").Byte(1).Int(1).Int(1);
        l_file.Int(2).Int(9).Int(-5).Int(1).Int(3);
        QTest::newRow("ids in any order") << QByteArray(l_file) << l_loaded;
    }
    {
        Bytes l_file;
        l_file.Int(4).Str("global").Byte(0).Int(2).Int(1).Str("other").Int(1).Str("listening_port");
        l_file.Str("global_value").Byte(0).Int(1).Int(2).Str("4000");
        l_wish(l_file).Int(2).Int(1).Int(2).Int(3).Int(4);
        // Two global items share id 1; the pair binds the later "listening_port", so "other" is
        // loaded without a partner.
        QTest::newRow("repeated id, the last record counts") << QByteArray(l_file) << (QStringList(l_loaded) << "global:other -> ");
    }
    {
        Bytes l_file;
        // Three pairs, the middle one naming id 99 that no item has: that pair is dropped and the
        // other two load.
        l_wish(l_settings(l_file.Int(4))).Int(3).Int(1).Int(2).Int(1).Int(99).Int(3).Int(4);
        QTest::newRow("pair with an unknown id") << QByteArray(l_file) << l_loaded;
    }

    // Every proper prefix of the sound file, the empty one included, counts as damaged.
    for (qsizetype l_length = 0; l_length < l_soundFile.size(); ++l_length)
        QTest::newRow(qPrintable(QString("cut to %1 bytes").arg(l_length))) << l_soundFile.left(l_length) << l_damaged;

    // One byte past the last pair makes the whole file damaged.
    QTest::newRow("trailing byte") << (l_soundFile + '\0') << l_damaged;

    // Negative counts, one more than the file holds, and the largest int32 all have to be refused
    // without loading anything.
    for (qint32 l_count : {-1, 5, 0x7fffffff})
    {
        Bytes l_file;
        l_wish(l_settings(l_file.Int(l_count))).Int(0);
        QTest::newRow(qPrintable(QString("type count %1").arg(l_count))) << QByteArray(l_file) << l_damaged;
    }
    for (qint32 l_count : {-1, 2, 0x7fffffff})
    {
        Bytes l_file;
        l_file.Int(2).Str("global").Byte(0).Int(l_count).Int(1).Str("listening_port");
        l_file.Str("global_value").Byte(0).Int(1).Int(2).Str("4000").Int(0);
        QTest::newRow(qPrintable(QString("item count %1").arg(l_count))) << QByteArray(l_file) << l_damaged;
    }
    for (qint32 l_count : {-1, 3, 0x7fffffff})
    {
        Bytes l_file;
        l_wish(l_settings(l_file.Int(4))).Int(l_count).Int(1).Int(2).Int(3).Int(4);
        QTest::newRow(qPrintable(QString("pair count %1").arg(l_count))) << QByteArray(l_file) << l_damaged;
    }
    for (qint32 l_length : {-1, 5, 0x7fffffff})
    {
        Bytes l_name;
        // The name length disagrees with the single name byte that follows.
        l_name.Int(2).Int(l_length).Byte('g').Byte(0).Int(0);
        QTest::newRow(qPrintable(QString("name length %1").arg(l_length))) << QByteArray(l_name) << l_damaged;

        Bytes l_value;
        l_value.Int(1).Str("global").Byte(0).Int(1).Int(1).Int(l_length).Byte('x').Int(0);
        QTest::newRow(qPrintable(QString("value length %1").arg(l_length))) << QByteArray(l_value) << l_damaged;
    }
    {
        Bytes l_file;
        l_file.Int(1).Str("global").Byte(1).Int(1).Int(1).Int(0);
        // The flag says null but the graph's "global" type is valued.
        QTest::newRow("valued type stored as null") << QByteArray(l_file) << l_damaged;
    }
    {
        Bytes l_file;
        l_file.Int(1).Str("wish_list_item_enabled").Byte(0).Int(1).Int(1).Str("").Int(0);
        QTest::newRow("null type stored as valued") << QByteArray(l_file) << l_damaged;
    }
    {
        Bytes l_file;
        l_file.Int(1).Str("old_notes").Byte(2).Int(0).Int(0);
        // The type is unknown to the loading graph and would be skipped, yet a flag other than 0
        // or 1 still marks the whole file damaged.
        QTest::newRow("null flag neither 0 nor 1") << QByteArray(l_file) << l_damaged;
    }
    {
        Bytes l_file;
        // The pairs are (1,2) and (1,3); the second joins a global key to a wish, types with no
        // relation, and only that pair is dropped.
        l_wish(l_settings(l_file.Int(4))).Int(2).Int(1).Int(2).Int(1).Int(3);
        QTest::newRow("pair of unrelated types is dropped alone")
            << QByteArray(l_file)
            << QStringList{"global:listening_port -> global_value:4000", "global_value:2235 -> ", "global_value:4000 -> global:listening_port",
                           "wish_list_item:jazz -> ", "wish_list_item_enabled:# -> "};
    }
}

void TestDataSaver::damagedFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, loaded);

    QTemporaryDir l_dir;
    QString l_path = l_dir.filePath("client.dat");
    QString l_aside = l_path + ".damaged";
    WriteFile(l_path, file);
    // The file from an earlier run is replaced by a damaged file and left alone by a sound one.
    WriteFile(l_aside, "from an earlier run");

    Graph l_graph;
    // The defaults the load must keep when the file is damaged: port 2235 and a disabled "jazz".
    l_graph.Set("listening_port", "2235");
    l_graph.Wish("jazz", false);
    LoadedCounter l_counter;
    l_graph.m_saver.AddDataLoadedEventHandler(&l_counter);
    QStringList l_defaults = Describe(l_graph.m_data);

    l_graph.Load(l_path);

    QCOMPARE(l_counter.m_count, 1);
    if (loaded.isEmpty())
    {
        QCOMPARE(Describe(l_graph.m_data), l_defaults);
        QCOMPARE(ReadFile(l_aside), file);
    }
    else
    {
        QCOMPARE(Describe(l_graph.m_data), Sorted(loaded));
        QCOMPARE(ReadFile(l_aside), QByteArray("from an earlier run"));
    }
    // The load never changes the file it read, damaged or not.
    QCOMPARE(ReadFile(l_path), file);
}

void TestDataSaver::saveReplacesTheFileWhole()
{
    QTemporaryDir l_dir;
    QString l_path = l_dir.filePath("client.dat");
    Graph l_graph;
    l_graph.Set("listening_port", "2235");
    QVERIFY(l_graph.Save(l_path));
    // It holds the password: nobody else may read a new file.
    QCOMPARE(QFile::permissions(l_path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray l_old = ReadFile(l_path);

    // A reader that opened the file before the save goes on reading the old one.
    QFile l_reader(l_path);
    // The open handle keeps reading the old bytes only if the save writes a new file and puts it
    // in place; rewriting the same file would change what this handle reads.
    QVERIFY(l_reader.open(QIODevice::ReadOnly));
    l_graph.Set("listening_port", "4000");
    l_graph.Set("username", std::string(100000, 'u'));
    QVERIFY(l_graph.Save(l_path));
    QCOMPARE(l_reader.readAll(), l_old);

    Graph l_loaded;
    l_loaded.Load(l_path);
    QCOMPARE(l_loaded.Setting("listening_port"), QString("4000"));
    // No temporary or leftover file stays in the folder after a save.
    QCOMPARE(QDir(l_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"client.dat"});
}

void TestDataSaver::failedSaveKeepsTheOldFile_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("valueSize");
    QTest::newRow("read-only folder") << "read-only folder" << 100;
    QTest::newRow("missing folder") << "missing folder" << 100;
    // Larger than the file's buffer, the bytes go out while writing; smaller,
    // they go out only when the file is completed.
    QTest::newRow("write fails midway") << "file size limit" << 256 * 1024;
    // The limit is set to half the value size, so in both rows the file outgrows the limit before
    // it is complete.
    QTest::newRow("last flush fails") << "file size limit" << 8 * 1024;
}

void TestDataSaver::failedSaveKeepsTheOldFile()
{
    QFETCH(QString, failure);
    QFETCH(int, valueSize);

    QTemporaryDir l_dir;
    QString l_folder = l_dir.path();
    if (failure == "missing folder")
        l_folder += "/missing";
    QString l_path = l_folder + "/client.dat";
    if (failure != "missing folder")
        WriteFile(l_path, "the old file");
    // Everything in the folder before the save, compared afterwards so a failed save cannot leave
    // a partial or temporary file behind.
    QStringList l_before = QDir(l_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    Graph l_graph;
    l_graph.Set("username", std::string(valueSize, 'u'));
    bool l_saved = true;
    {
        SaveFailure l_failure;
        // QSKIP returns from the test inside this scope, so the SaveFailure destructor still
        // restores the folder.
        if (failure == "read-only folder" && !l_failure.MakeReadOnly(l_folder))
            QSKIP("this user can write into any folder");
        if (failure == "file size limit")
            l_failure.LimitFileSize(valueSize / 2);
        l_saved = l_graph.Save(l_path);
    }

    QVERIFY(!l_saved);
    if (failure != "missing folder")
        QCOMPARE(ReadFile(l_path), QByteArray("the old file"));
    QCOMPARE(QDir(l_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), l_before);
}

// A library with settings, a user list, wishes and a few thousand files whose
// values are shared: the bytes are those of the layout, whatever way the saver
// finds its ids and pairs.
void TestDataSaver::realisticGraphKeepsTheLayout()
{
    Graph l_graph;
    Data& l_data = l_graph.m_data;
    Type* lp_folder = l_data.NewType("shared_folder", true, false, true);
    Type* lp_file = l_data.NewType("shared_file", false, true, true);
    Type* lp_scanned = l_data.NewType("is_scanned", false, true, true);
    Type* lp_name = l_data.NewType("shared_file_name", false, false, true);
    Type* lp_bitrate = l_data.NewType("bitrate", false, false, true);
    Type* lp_result = l_data.NewType("search_result", false, true, true);
    // One folder holds many files; each file has at most one name, bitrate and scanned flag.
    lp_folder->RelateToType(lp_file, One, Many, false);
    lp_file->RelateToType(lp_scanned, Many, One, false);
    lp_file->RelateToType(lp_name, Many, One, false);
    lp_file->RelateToType(lp_bitrate, Many, One, false);
    lp_result->RelateToType(lp_bitrate, Many, One, false);
    std::set<std::string> l_whole = {"global", "wish_list_item", "wish_list_item_enabled", "in_user_list", "sizer_window", "shared_folder", "is_scanned"};
    std::map<std::string, std::set<std::string>> l_byConnection = {{"global_value", {"global"}},
                                                                   {"user", {"in_user_list", "download_entry"}},
                                                                   {"shared_file", {"is_scanned"}},
                                                                   {"shared_file_name", {"shared_file"}},
                                                                   {"bitrate", {"shared_file"}}};
    for (const char* lp_type : {"shared_folder", "is_scanned"})
        l_graph.m_saver.AddSavedType(lp_type);
    for (const char* ip_type : {"shared_file", "shared_file_name", "bitrate"})
        for (const std::string& l_required : l_byConnection[ip_type])
            l_graph.m_saver.AddSavedByConnectionType(ip_type, l_required);

    // 40 keys share seven values, so each value item has several global partners and many pairs.
    for (int l_index = 0; l_index < 40; ++l_index)
        l_graph.Set("key" + std::to_string(l_index), "value" + std::to_string(l_index % 7));
    for (int l_index = 0; l_index < 300; ++l_index)
        l_graph.User(("user" + std::to_string(l_index)).c_str(), l_index % 3 != 0, l_index % 2 == 0);
    for (int l_index = 0; l_index < 30; ++l_index)
        l_graph.Wish(("wish" + std::to_string(l_index)).c_str(), l_index % 2 == 0);
    Item* lp_scannedFlag = lp_scanned->GetGlobalNullItem();
    for (int l_index = 0; l_index < 3000; ++l_index)
    {
        // lp_item stands for the new shared_file item: the types it is connected to next relate
        // only to shared_file.
        Item* lp_item = lp_folder->NewItem("folder" + std::to_string(l_index % 17))->Connect(lp_file->NewItem());
        lp_item->Connect(lp_name->NewItem("song" + std::to_string(l_index % 1100) + ".mp3"));
        lp_item->Connect(lp_bitrate->NewItem(128 + 32 * (l_index % 7)));
        // One file in five is not scanned, so it is not written, and its name and bitrate are kept
        // only through other files.
        if (l_index % 5 != 0)
            lp_item->Connect(lp_scannedFlag);
    }
    for (int l_index = 0; l_index < 200; ++l_index)
        lp_result->NewItem()->Connect(lp_bitrate->NewItem(100 + l_index % 300));

    QTemporaryDir l_dir;
    QString l_path = l_dir.filePath("client.dat");
    QVERIFY(l_graph.Save(l_path));
    const QByteArray l_saved = ReadFile(l_path);
    const QByteArray l_reference = ReferenceImage(l_data, l_whole, l_byConnection);
    QVERIFY(l_saved.size() > 50000);
    // Sizes are compared first, so a mismatch of length is reported plainly before the bulk
    // comparison.
    QCOMPARE(l_saved.size(), l_reference.size());
    QVERIFY(l_saved == l_reference);
}

void TestDataSaver::handlersRemoveWhatIsBeingLoaded_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QStringList>("loaded");
    // Only the keys survive, since each value is removed as soon as it is added or connected.
    QTest::newRow("new value item") << "added value" << QStringList{"global:k1 -> ", "global:k2 -> "};
    QTest::newRow("value just connected") << "connected value" << QStringList{"global:k1 -> ", "global:k2 -> "};
    // "k2" is removed before its pair is loaded, so only "k1" and its value remain.
    QTest::newRow("item of a later pair") << "next key"
                                          << QStringList{"global:k1 -> global_value:v", "global_value:v -> global:k1"};
}

// Loading holds items across the events it fires; a handler that removes one of
// them must not leave the load touching freed memory (the sanitizer run shows it).
void TestDataSaver::handlersRemoveWhatIsBeingLoaded()
{
    QFETCH(QString, what);
    QFETCH(QStringList, loaded);

    QTemporaryDir l_dir;
    QString l_path = l_dir.filePath("client.dat");
    {
        Graph l_stored;
        l_stored.Set("k1", "v");
        l_stored.Set("k2", "v");
        QVERIFY(l_stored.Save(l_path));
    }

    Graph l_graph;
    Remover l_remover;
    l_remover.mp_graph = &l_graph;
    l_remover.m_what = what;
    // Added values are watched on global_value; the two connection rows watch connections made to
    // global items.
    if (what == "added value")
        l_graph.mp_value->ItemAddedEvent.AddHandler(l_remover.AddDataHandler(new EventHandler<Remover, Item*>(&l_remover, &Remover::OnAdded)));
    else
        l_graph.mp_global->ItemsConnectedEvent.AddHandler(
            l_remover.AddDataHandler(new EventHandler<Remover, ConnectionInfo>(&l_remover, &Remover::OnConnected)));
    LoadedCounter l_counter;
    l_graph.m_saver.AddDataLoadedEventHandler(&l_counter);

    l_graph.Load(l_path);

    // The load still runs to its end and tells the handlers once.
    QCOMPARE(l_counter.m_count, 1);
    QCOMPARE(Describe(l_graph.m_data), Sorted(loaded));
}

void TestDataSaver::fileThatCannotBeKeptIsNeverSavedOver_data()
{
    QTest::addColumn<QString>("problem");
    QTest::newRow("unreadable file") << "unreadable";
    QTest::newRow("damaged file, no room to copy it aside") << "damaged, aside blocked";
}

// The next save would replace what the user had with the defaults: as long as the
// old file is not safely copied aside, it stays where it is, and the log says why.
void TestDataSaver::fileThatCannotBeKeptIsNeverSavedOver()
{
    QFETCH(QString, problem);

    QTemporaryDir l_dir;
    QString l_path = l_dir.filePath("client.dat");
    // The unreadable case uses a well-formed empty file (no types, no pairs), so only its
    // permissions stop the load; the other case uses a short damaged file.
    const QByteArray l_old = problem == "unreadable" ? QByteArray(Bytes().Int(0).Int(0)) : QByteArray("\x07\x00");
    WriteFile(l_path, l_old);
    if (problem != "unreadable")
    {
        // A folder that is not empty cannot be replaced by the copy.
        QVERIFY(QDir(l_dir.path()).mkpath("client.dat.damaged/inside"));
    }

    Graph l_graph;
    l_graph.Set("listening_port", "2235");
    LoadedCounter l_counter;
    l_graph.m_saver.AddDataLoadedEventHandler(&l_counter);
    LogCapture l_capture;
    SetLogSink(&l_capture);
    {
        SaveFailure l_failure;
        if (problem == "unreadable" && !l_failure.MakeUnreadable(l_dir.path(), l_path))
            QSKIP("this user can read any file");
        // The load runs inside the scope, so permissions and the file-system user are back before
        // the checks.
        l_graph.Load(l_path);
    }
    SetLogSink(nullptr);

    QCOMPARE(l_counter.m_count, 1);
    QCOMPARE(l_graph.Setting("listening_port"), QString("2235"));
    // The log has to name the file that was kept, so the user can find it.
    QVERIFY2(l_capture.m_lines.join('\n').contains(l_path), qPrintable(l_capture.m_lines.join('\n')));

    QVERIFY(!l_graph.Save(l_path));
    // The same file reached through another spelling of its path is refused too: the refusal
    // follows the file, not the text of the path.
    QVERIFY(!l_graph.Save(l_dir.path() + "/../" + QDir(l_dir.path()).dirName() + "/client.dat"));
    // Readable again so ReadFile can compare it and the temporary folder can remove it.
    QFile::setPermissions(l_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QCOMPARE(ReadFile(l_path), l_old);
    // Another file is saved as ever.
    QVERIFY(l_graph.Save(l_dir.filePath("other.dat")));
}

// The file holds the login password: at no moment of a save may a new file (or the
// file it is written as first) be open to other users. A watcher looks at every
// file the moment it appears in the folder, over many saves of new files.
void TestDataSaver::newFileIsNeverOpenToOthers()
{
    QTemporaryDir l_dir;
    Graph l_graph;
    l_graph.Set("password", "secret");
    // With a mask of 022, a file created with the usual default mode would be readable by group
    // and others, so a save that relied on the mask would be caught.
    const mode_t l_oldMask = umask(022);
    const QByteArray l_folder = QFile::encodeName(l_dir.path());
    const int l_watch = inotify_init1(IN_CLOEXEC);
    QVERIFY(l_watch >= 0);
    // Creation catches a file written in place or as a temporary; a move into the folder catches
    // the rename that puts it in place.
    QVERIFY(inotify_add_watch(l_watch, l_folder.constData(), IN_CREATE | IN_MOVED_TO) >= 0);

    std::atomic<bool> l_stop{false};
    std::atomic<int> l_seen{0};
    std::atomic<int> l_open{0};
    std::thread l_watcher([&] {
        // Aligned for inotify_event, so the events can be read in place through that struct.
        alignas(inotify_event) char l_buffer[4096];
        while (!l_stop)
        {
            pollfd l_poll = {l_watch, POLLIN, 0};
            // Waits 20 ms at most, so the loop sees l_stop soon after the saves end.
            if (poll(&l_poll, 1, 20) <= 0)
                continue;
            ssize_t l_length = read(l_watch, l_buffer, sizeof l_buffer);
            for (ssize_t l_at = 0; l_at < l_length;)
            {
                const inotify_event* lp_event = reinterpret_cast<const inotify_event*>(l_buffer + l_at);
                // Each event is followed by its name of len bytes; the next event starts after
                // both.
                l_at += static_cast<ssize_t>(sizeof(inotify_event) + lp_event->len);
                struct stat l_status;
                // Events without a name are skipped, and so are files already renamed or removed
                // before stat could see them.
                if (lp_event->len == 0 || stat((l_folder + "/" + lp_event->name).constData(), &l_status) != 0)
                    continue;
                ++l_seen;
                // Any group or other permission bit counts as open to others.
                if ((l_status.st_mode & 077) != 0)
                    ++l_open;
            }
        }
    });
    bool l_saved = true;
    // Stops at the first failed save, which the check of l_saved then reports.
    for (int l_file = 0; l_file < 300 && l_saved; ++l_file)
        l_saved = l_graph.Save(l_dir.filePath(QString("new-%1.dat").arg(l_file)));
    l_stop = true;
    l_watcher.join();
    close(l_watch);
    umask(l_oldMask);

    QVERIFY(l_saved);
    // Without any event seen, a count of zero open files would prove nothing.
    QVERIFY(l_seen > 0);
    QCOMPARE(l_open.load(), 0);
    QCOMPARE(QFile::permissions(l_dir.filePath("new-0.dat")) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// The saver needs no widgets, so the test runs with a plain core application.
QTEST_GUILESS_MAIN(TestDataSaver)
#include "tst_datasaver.moc"
