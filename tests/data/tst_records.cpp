/*
 * Checks the byte layout of the record types that travel through a MemStream: FileInfo,
 * AttributeMap, UserStats, translation tables, sets, maps, lists and SharedFolderInfo. Each one is
 * encoded and compared with bytes built by hand. Each is then decoded from damaged input to see
 * how far reading gets and what the target keeps. The U32, Str, Record and similar builders from
 * StreamText make the expected bytes, so each row spells out the wire layout field by field. A
 * last test feeds one maximal record followed by tens of thousands of one-byte empty records to
 * pin down their memory cost.
 */
#include <QtTest>

#include "support/StreamText.h"

#include "data/FileInfo.h"
#include "data/MemStream.h"
#include "data/UserStats.h"
#include <climits>

using namespace StreamText;

namespace
{
    // Fills the four counters in the order they are written: speed, downloads, files, folders.
    // Only the download count is 64-bit.
    UserStats Stats(int i_speed, long long i_downloads, int i_files, int i_folders)
    {
        UserStats l_stats;
        l_stats.m_averageDownloadSpeed = i_speed;
        l_stats.m_downloadNumber = i_downloads;
        l_stats.m_sharedFilesNumber = i_files;
        l_stats.m_sharedFoldersNumber = i_folders;
        return l_stats;
    }

    // Builds an AttributeMap whose pairs keep the given order, because they are written unsorted,
    // as the mp3 row shows.
    AttributeMap Attributes(const std::string& i_extension, std::list<std::pair<int, int>> i_pairs)
    {
        AttributeMap l_map;
        l_map.m_extension = i_extension;
        l_map.m_map = std::move(i_pairs);
        return l_map;
    }

    // A record's bytes under another marker.
    QByteArray Marked(unsigned char i_marker, const QByteArray& i_record)
    {
        // Drops the first byte of the encoded record and puts the given marker in its place, so
        // Marked(2, Record("a", 5)) differs from the record only in that byte.
        return U8(i_marker) + i_record.mid(1);
    }
}

class TestRecords : public QObject
{
    Q_OBJECT
private slots:
    void encoding_data()
    {
        // Each row pairs an Encoding of a value with the exact bytes it must produce.
        AddEncodingColumns();

        // The layout is marker byte 1, then the name as a 4-byte little-endian length and its
        // bytes, then the size as 8 little-endian bytes, then the AttributeMap as an empty
        // extension (length 0) and a pair count of 0.
        QTest::newRow("FileInfo: marker 1, name, 8-byte size, empty attributes")
            << Encoding(File("a", 1)) << QByteArray::fromHex("01" "01000000" "61" "0100000000000000" "00000000" "00000000");
        QTest::newRow("FileInfo: new record")
            << Encoding(FileInfo()) << U8(1) + Str("") + I64(0) + Str("") + U32(0);
        // Size 0x123456789A goes out low byte first as 9a 78 56 34 12 00 00 00. The pairs keep
        // insertion order, so (2, 1) comes before (0, 320).
        QTest::newRow("FileInfo: mp3 attributes in the order added")
            << Encoding(File("Artist\\01 Song.mp3", 0x123456789ALL, "mp3", {{2, 1}, {0, 320}}))
            << U8(1) + Str("Artist\\01 Song.mp3") + QByteArray::fromHex("9a78563412000000") + Str("mp3") + U32(2)
                   + U32(2) + U32(1) + U32(0) + U32(320);
        QTest::newRow("AttributeMap")
            << Encoding(Attributes("mp3", {{0, 128}})) << Str("mp3") + U32(1) + U32(0) + U32(128);
        // An empty extension costs a 4-byte zero length and an empty pair list a 4-byte zero
        // count, hence eight zero bytes.
        QTest::newRow("AttributeMap empty") << Encoding(AttributeMap()) << QByteArray(8, '\0');
        // Pair values are signed in memory but written as their 32-bit patterns: -1 as 0xFFFFFFFF,
        // INT_MIN as 0x80000000.
        QTest::newRow("AttributeMap signed values")
            << Encoding(Attributes("", {{0, -1}, {1, INT_MIN}})) << Str("") + U32(2) + U32(0) + U32(0xFFFFFFFF) + U32(1) + U32(0x80000000);
        // There is no marker and no count. 1000 is e8 03 00 00, the download count 0x100000002
        // splits into low word 2 and then high word 1, and -4 is fc ff ff ff.
        QTest::newRow("UserStats: int32, int64, int32, int32")
            << Encoding(Stats(1000, 0x100000002LL, 3, -4))
            << QByteArray::fromHex("e8030000" "0200000001000000" "03000000" "fcffffff");
        QTest::newRow("AttributeTranslationTable empty")
            << Encoding(AttributeTranslationTable()) << QByteArray::fromHex("00000000");
        // Entries leave in key order, and keys compare as signed ints, so -1 comes before 5.
        QTest::newRow("AttributeTranslationTable by signed key")
            << Encoding(AttributeTranslationTable{{5, "x"}, {-1, "y"}}) << U32(2) + I32(-1) + Str("y") + I32(5) + Str("x");
        // Names compare as unsigned bytes: 'B' (0x42) sorts before 'a' (0x61), a prefix sorts
        // before its extensions, and 0x80 sorts after every ASCII letter. Equal names fall back to
        // size, so ("a", 5) precedes ("a", 7).
        QTest::newRow("FileInfoSet: by name bytes, then size")
            << Encoding(FileInfoSet{File("b", 1), File("a.mp3", 1), File("a", 7), File("B.mp3", 1), File("\x80z", 1),
                                    File("a", 5)})
            << U32(6) + Record("B.mp3", 1) + Record("a", 5) + Record("a", 7) + Record("a.mp3", 1) + Record("b", 1)
                   + Record("\x80z", 1);
        // Folder names sort the same way. The empty folder still writes its name and a zero count,
        // and each folder's set is reordered by name.
        QTest::newRow("FileInfoMap: folders in name order, each a counted set")
            << Encoding(FileInfoMap{{"Music\\B", {File("x", 1)}}, {"Music\\A", {File("z", 2), File("y", 3)}}, {"Empty", {}}})
            << U32(3) + Str("Empty") + U32(0) + Str("Music\\A") + U32(2) + Record("y", 3) + Record("z", 2)
                   + Str("Music\\B") + U32(1) + Record("x", 1);
        // A std::list goes out in its own order, unlike the set and the map.
        QTest::newRow("search-reply list keeps its order")
            << Encoding(std::list<FileInfo>{File("b\\2", 2, "mp3", {{0, 192}}), File("a\\1", 1)})
            << U32(2) + Record("b\\2", 2, "mp3", {{0, 192}}) + Record("a\\1", 1);
        {
            SharedFolderInfo l_folder;
            l_folder.m_fileSet = {File("b", 2), File("a", 1)};
            // The folder is written as a counted, sorted set followed by a 4-byte trailer, which
            // is 0 here.
            QTest::newRow("SharedFolderInfo: count, records, trailer 0")
                << Encoding(l_folder) << U32(2) + Record("a", 1) + Record("b", 2) + U32(0);
            QTest::newRow("SharedFolderInfo empty") << Encoding(SharedFolderInfo()) << U32(0) + U32(0);
        }
    }

    void encoding()
    {
        CheckEncodingRow();
    }

    // Set identity is name plus size only. The second insert of ("a", 5) is refused although its
    // attributes differ, and the stored element keeps the first one's mp3 attributes. A high byte
    // such as 0xC3 sorts after 'z', and attributes never change the order either way.
    void fileInfoSetIdentityIgnoresAttributes()
    {
        FileInfoSet l_set;
        QVERIFY(l_set.insert(File("a", 5, "mp3", {{0, 128}})).second);
        QVERIFY(!l_set.insert(File("a", 5, "", {})).second);
        QVERIFY(l_set.insert(File("a", 7)).second);
        QCOMPARE(l_set.size(), std::size_t(2));
        QCOMPARE(l_set.begin()->m_attributeMap.m_extension, std::string("mp3"));
        QVERIFY(File("a", 5) < File("a", 7));
        QVERIFY(File("a", 7) < File("a.mp3", 1));
        QVERIFY(File("z", 1) < File("\xc3\xa9", 1));
        QVERIFY(!(File("a", 5, "mp3") < File("a", 5)) && !(File("a", 5) < File("a", 5, "mp3")));
    }

    void badInput_data()
    {
        // The columns are: input bytes, the target with its starting value, whether Read succeeds,
        // the target rendered as text afterwards, and the bytes still pending, which show how much
        // a failed read consumed.
        AddDecodeColumns();

        // These starting values differ from anything the rows decode, so a field that a failure
        // leaves untouched shows up in the text.
        const FileInfo l_old = File("old", 9, "ext", {{7, 7}});
        const QString l_oldText = "\"old\"/9/\"ext\"[(7, 7)]";
        const AttributeMap l_oldMap = Attributes("old", {{7, 7}});
        const UserStats l_oldStats = Stats(-1, -1, -1, -1);

        // FileInfo
        QTest::newRow("FileInfo marker 0: one byte, record unchanged")
            << U8(0) + U8(1) << Into(l_old) << true << l_oldText << 1;
        // Any non-zero marker is read as a full record. Only marker 0 is a bare one-byte entry,
        // which read on its own leaves the target as it was.
        QTest::newRow("FileInfo marker 2 reads like 1")
            << Marked(2, Record("a", 5)) << Into(l_old) << true << "\"a\"/5/\"\"[]" << 0;
        QTest::newRow("FileInfo marker 255 reads like 1")
            << Marked(255, Record("a", 5)) << Into(l_old) << true << "\"a\"/5/\"\"[]" << 0;
        QTest::newRow("FileInfo marker missing") << QByteArray() << Into(l_old) << false << l_oldText << 0;
        // The 4-byte length is consumed before the shortfall is found. The name keeps its old
        // value and the two bytes stay pending.
        QTest::newRow("FileInfo name cut short")
            << U8(1) + U32(3) + "ab" << Into(l_old) << false << l_oldText << 2;
        // A name length above 131072 fails right after the length is read, before any name bytes,
        // so the eight bytes behind it remain.
        QTest::newRow("FileInfo name over the limit")
            << U8(1) + U32(131073) + I64(1) << Into(l_old) << false << l_oldText << 8;
        // Fields are assigned as they are read. The name is already "a" when the 7-byte size
        // fails, so size and attributes stay old.
        QTest::newRow("FileInfo size cut short")
            << U8(1) + Str("a") + QByteArray(7, '\1') << Into(l_old) << false << "\"a\"/9/\"ext\"[(7, 7)]" << 7;
        QTest::newRow("FileInfo attributes missing")
            << U8(1) + Str("a") + I64(5) << Into(l_old) << false << "\"a\"/5/\"ext\"[(7, 7)]" << 0;
        // The name is stored only up to its first NUL byte, yet all three name bytes are consumed,
        // as nothing remains afterwards.
        QTest::newRow("FileInfo name cut at NUL")
            << Record(QByteArray("a\0b", 3), 5) << Into(l_old) << true << "\"a\"/5/\"\"[]" << 0;

        // AttributeMap
        QTest::newRow("AttributeMap extension missing keeps the pairs")
            << U32(5) + "ab" << Into(l_oldMap) << false << "\"old\"[(7, 7)]" << 2;
        QTest::newRow("AttributeMap 131073 pairs refused")
            << Str("mp3") + U32(131073) + U32(0) + U32(1) << Into(l_oldMap) << false << "\"mp3\"[]" << 8;
        QTest::newRow("AttributeMap 0 pairs")
            << Str("") + U32(0) << Into(l_oldMap) << true << "\"\"[]" << 0;
        // The second pair's first value (2) is read, but the pair is dropped when its second value
        // is short. The first pair has already replaced the old ones.
        QTest::newRow("AttributeMap cut pair keeps the ones before")
            << Str("mp3") + U32(2) + U32(0) + U32(320) + U32(2) + QByteArray::fromHex("0100") << Into(l_oldMap)
            << false << "\"mp3\"[(0, 320)]" << 2;
        // Attribute codes are not checked against any known set.
        QTest::newRow("AttributeMap keeps unknown codes as read")
            << Str("mp3") + U32(2) + U32(2) + U32(5) + U32(7) + U32(1) << Into(AttributeMap())
            << true << "\"mp3\"[(2, 5), (7, 1)]" << 0;

        // UserStats
        QTest::newRow("UserStats from 20 bytes")
            << I32(1) + I64(2) + I32(3) + I32(4) << Into(l_oldStats) << true << "1,2,3,4" << 0;
        // I32(4).left(3) leaves 3 bytes for the last field, which fails and leaves them pending.
        // The first three fields already hold the new values.
        QTest::newRow("UserStats from 19 bytes keeps the fields read")
            << I32(1) + I64(2) + I32(3) + I32(4).left(3) << Into(l_oldStats) << false << "1,2,3,-1" << 3;
        QTest::newRow("UserStats downloads cut short")
            << I32(1) + I64(2).left(5) << Into(l_oldStats) << false << "1,-1,-1,-1" << 5;

        // Containers of records
        QTest::newRow("list: marker 0 after a record adds an empty record, not a copy")
            << U32(3) + Record("a", 5, "mp3", {{0, 1}}) + U8(0) + Record("b", 6) << Into(std::list<FileInfo>())
            << true << "[\"a\"/5/\"mp3\"[(0, 1)], \"\"/0/\"\"[], \"b\"/6/\"\"[]]" << 0;
        // Each element starts from a fresh FileInfo, so marker 0 yields an empty record, not a
        // copy of the previous element or of the target's old contents.
        QTest::newRow("list: marker 0 first adds an empty record")
            << U32(1) + U8(0) << Into(std::list<FileInfo>{l_old}) << true << "[\"\"/0/\"\"[]]" << 0;
        // A count above 131072 is refused before any element is read. The list is emptied and the
        // whole record stays pending.
        QTest::newRow("list: count 131073 refused")
            << U32(131073) + Record("a", 1) << Into(std::list<FileInfo>{l_old}) << false << "[]"
            << int(Record("a", 1).size());
        // The two marker-0 entries decode to equal empty records, which the set keeps once. The
        // empty name sorts first.
        QTest::newRow("set: marker 0 adds the empty record once")
            << U32(4) + Record("a", 5) + U8(0) + U8(0) + Record("b", 1) << Into(FileInfoSet())
            << true << "{\"\"/0/\"\"[], \"a\"/5/\"\"[], \"b\"/1/\"\"[]}" << 0;
        QTest::newRow("set: same name and size keeps the first record's attributes")
            << U32(2) + Record("a", 5, "mp3", {{0, 1}}) + Record("a", 5) << Into(FileInfoSet())
            << true << "{\"a\"/5/\"mp3\"[(0, 1)]}" << 0;
        // Folder "B" announces two records, but its second is a marker 1 with a name length of 2
        // and nothing after it. So B is dropped, while A, fully read, stays.
        QTest::newRow("map: a folder whose records are cut is not stored")
            << U32(2) + Str("A") + U32(1) + Record("a", 1) + Str("B") + U32(2) + Record("b", 1) + U8(1) + U32(2)
            << Into(FileInfoMap()) << false << "{\"A\": {\"a\"/1/\"\"[]}}" << 0;
        // As with the list, a refused count clears the map's old contents.
        QTest::newRow("map: folder count 131073 refused")
            << U32(131073) << Into(FileInfoMap{{"x", {}}}) << false << "{}" << 0;
        QTest::newRow("map: file count 131073 refused")
            << U32(1) + Str("A") + U32(131073) + Record("a", 1) << Into(FileInfoMap()) << false << "{}"
            << int(Record("a", 1).size());
        // Later entries overwrite earlier ones with the same key.
        QTest::newRow("translation table: last duplicate key wins")
            << U32(2) + I32(3) + Str("a") + I32(3) + Str("b") << Into(AttributeTranslationTable())
            << true << "{3: \"b\"}" << 0;
        {
            SharedFolderInfo l_folder;
            l_folder.m_fileSet = {l_old};
            // The trailer is consumed whatever its value; 77 makes no difference to the decoded
            // set.
            QTest::newRow("SharedFolderInfo trailer read and ignored")
                << U32(1) + Record("a", 1) + U32(77) << Into(l_folder) << true << "{\"a\"/1/\"\"[]}" << 0;
            // With only two trailer bytes the read fails, but the set already read has replaced
            // the old one.
            QTest::newRow("SharedFolderInfo trailer missing")
                << U32(1) + Record("a", 1) + QByteArray::fromHex("0000") << Into(l_folder) << false
                << "{\"a\"/1/\"\"[]}" << 2;
        }
    }

    void badInput()
    {
        CheckDecodeRow();
    }

    // About 180 KiB of input: one record with the longest name a peer may send,
    // then tens of thousands of one-byte empty records. Each empty record must cost
    // an empty record, not a copy of the 128 KiB one before it (that would ask for
    // some 6 GiB here and 16 GiB at the count limit).
    void emptyRecordsAfterAHugeOneStayCheap_data()
    {
        QTest::addColumn<bool>("asSearchReply");
        QTest::newRow("share list (FileInfoMap)") << false;
        QTest::newRow("search reply (list of FileInfo)") << true;
    }

    // Each 0 byte after the big record is a marker-0 empty record. For the list, all 50000 entries
    // must exist and the last must equal FileInfo(). For the share, the empties collapse to one,
    // giving a set of two. l_nameBytes adds name length and pair count per record, so only the big
    // record may contribute (131072 + 1); an empty record copying it would add 131073 each.
    void emptyRecordsAfterAHugeOneStayCheap()
    {
        QFETCH(bool, asSearchReply);
        const int l_count = 50000;
        // The record bytes are followed by l_count - 1 zero markers, which makes 50000 records in
        // all.
        const QByteArray l_records = Record(QByteArray(131072, 'n'), 1, "mp3", {{0, 320}}) + QByteArray(l_count - 1, '\0');

        MemStream l_stream;
        std::size_t l_nameBytes = 0;
        std::size_t l_recordCount = 0;
        if (asSearchReply)
        {
            l_stream = StreamOf(U32(l_count) + l_records);
            std::list<FileInfo> l_files;
            QVERIFY(l_stream.Read(l_files));
            for (const FileInfo& l_file : l_files)
                l_nameBytes += l_file.m_name.size() + l_file.m_attributeMap.m_map.size();
            l_recordCount = l_files.size();
            QCOMPARE(l_recordCount, std::size_t(l_count));
            QCOMPARE(l_files.back(), FileInfo());
        }
        else
        {
            // One folder holds every record, preceded by the folder count and the folder name.
            l_stream = StreamOf(U32(1) + Str("folder") + U32(l_count) + l_records);
            FileInfoMap l_share;
            QVERIFY(l_stream.Read(l_share));
            QCOMPARE(l_share.size(), std::size_t(1));
            const FileInfoSet& l_files = l_share.begin()->second;
            for (const FileInfo& l_file : l_files)
                l_nameBytes += l_file.m_name.size() + l_file.m_attributeMap.m_map.size();
            QCOMPARE(l_files.size(), std::size_t(2));
            // The empty name sorts before the 131072-byte one, so the first element is the empty
            // record.
            QCOMPARE(*l_files.begin(), FileInfo());
        }
        QCOMPARE(l_nameBytes, std::size_t(131072 + 1));
        // Nothing may be left unread after either container.
        QCOMPARE(l_stream.GetPendingReadLength(), 0L);
    }
};

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
