/*
 * Exercises MemStream and rcptr. It covers the little-endian encoding of scalars, texts and
 * standard containers, and how decoding behaves on short, oversized or damaged input. It also
 * checks how the array grows, is reserved and is reset, and how copies of a stream share one array
 * and one pair of read and write indices. Compile-time checks pin the set of accepted value types.
 * Cases that must stop on an assertion run in a child process through RunAssertionCaseInChild, and
 * the parent inspects only the child's crash and its standard error.
 */
#include <QtTest>

#include "support/AssertionProbe.h"
#include "support/StreamText.h"

#include "data/MemStream.h"
#include "data/rcptr.h"

#include <climits>
#include <cstring>

using namespace StreamText;

// Allocation failure is one of the cases below; the address sanitizer would stop the
// process on an impossible request instead of letting it fail.
extern "C" const char* __asan_default_options()
{
    // The sanitizer runtime reads this option string at start-up, before main runs.
    return "allocator_may_return_null=1";
}

// Widths that the wire does not have must not compile as some other width.
template <typename T>
concept Writable = requires(OutputStream& o_stream, T i_value) { o_stream.Write(i_value); };
template <typename T>
concept Readable = requires(InputStream& i_stream, T& o_value) { i_stream.Read(o_value); };

// The accepted types are: bool and unsigned char as one byte, int and unsigned int as four, long
// long and its unsigned form as eight, and C strings and std::string as texts.
static_assert(Writable<bool> && Writable<unsigned char> && Writable<int> && Writable<unsigned int>);
static_assert(Writable<long long> && Writable<unsigned long long> && Writable<qint64> && Writable<quint32>);
static_assert(Writable<quint64> && Writable<quintptr>);  // explicitly 64-bit
static_assert(Writable<const char*> && Writable<char*> && Writable<std::string>);
// long, unsigned long, std::size_t, std::int64_t, char, short, double and pointers other than char
// ones must all fail to find a Write overload.
static_assert(!Writable<long> && !Writable<unsigned long> && !Writable<std::size_t> && !Writable<std::int64_t>);
static_assert(!Writable<char> && !Writable<short> && !Writable<double> && !Writable<const int*> && !Writable<void*>);
// Reading has the same limits: a long or a char target must not compile.
static_assert(Readable<unsigned char> && Readable<long long> && !Readable<long> && !Readable<char>);

namespace
{
    // Counts destructions, to see when an rcptr lets its object go.
    struct Counted
    {
        // Shared by all instances; rcptrSharesAndReleases resets it before counting.
        static int s_destroyed;
        int m_value = 0;
        explicit Counted(int i_value) : m_value(i_value) {}
        ~Counted() { ++s_destroyed; }
    };
    int Counted::s_destroyed = 0;
}

// Advancing one byte beyond the initial array of a fresh stream must hit the bound assertion.
QF_ASSERTION_CASE(advancePastArray)
{
    MemStream l_stream;
    l_stream.AdvanceWriteIndex(MemStream::INITIAL_SIZE + 1);
}

QF_ASSERTION_CASE(advanceByHugeCount)
{
    MemStream l_stream;
    l_stream.WriteBuffer("abc", 3);
    l_stream.AdvanceWriteIndex(LONG_MAX);
}

QF_ASSERTION_CASE(nullRcptrAccess)
{
    // A default rcptr holds no object. The arrow must stop before fprintf runs, which
    // rcptrNullAccessStops checks by the absence of the printed text.
    rcptr<Counted> l_pointer;
    std::fprintf(stderr, "value %d\n", l_pointer->m_value);
}

class TestStream : public QObject
{
    Q_OBJECT
private slots:
    void encoding_data()
    {
        // Each row gives a value and its expected bytes. Multi-byte integers are little-endian and
        // carry no marker or length.
        AddEncodingColumns();

        QTest::newRow("bool false") << Encoding(false) << QByteArray::fromHex("00");
        QTest::newRow("bool true") << Encoding(true) << QByteArray::fromHex("01");
        QTest::newRow("raw byte") << Encoding<unsigned char>(0xAB) << QByteArray::fromHex("ab");
        QTest::newRow("int 1") << Encoding(1) << QByteArray::fromHex("01000000");
        QTest::newRow("int -2") << Encoding(-2) << QByteArray::fromHex("feffffff");
        QTest::newRow("int min") << Encoding(INT_MIN) << QByteArray::fromHex("00000080");
        QTest::newRow("uint byte order") << Encoding(0x01020304u) << QByteArray::fromHex("04030201");
        QTest::newRow("uint max") << Encoding(0xFFFFFFFFu) << QByteArray::fromHex("ffffffff");
        QTest::newRow("int64 small") << Encoding(5LL) << QByteArray::fromHex("0500000000000000");
        QTest::newRow("int64 -1") << Encoding(-1LL) << QByteArray::fromHex("ffffffffffffffff");
        QTest::newRow("int64 byte order") << Encoding(0x0102030405060708LL) << QByteArray::fromHex("0807060504030201");
        QTest::newRow("uint64 max") << Encoding(~0ULL) << QByteArray::fromHex("ffffffffffffffff");
        // A text is a 4-byte length followed by its bytes, with no terminator.
        QTest::newRow("string empty") << Encoding(std::string()) << QByteArray::fromHex("00000000");
        QTest::newRow("string") << Encoding(std::string("abc")) << QByteArray::fromHex("03000000616263");
        QTest::newRow("string utf-8") << Encoding(std::string("\xc3\xa9")) << QByteArray::fromHex("02000000c3a9");
        // The second argument is what decoding yields. All five bytes are written, but reading
        // keeps only the part before the NUL.
        QTest::newRow("string embedded NUL written whole, read up to it")
            << Encoding(std::string("ab\0cd", 5), std::string("ab")) << QByteArray::fromHex("050000006162006364");
        {
            // The write lambda is swapped so the row goes through the const char* overload, while
            // the expected decoding stays a std::string.
            EncodingCase l_literal = Encoding(std::string("hi"));
            l_literal.write = [](OutputStream& o_stream) { return o_stream.Write("hi"); };
            QTest::newRow("C string literal is a text, not a bool") << l_literal << QByteArray::fromHex("020000006869");
            EncodingCase l_null = Encoding(std::string());
            // A null pointer writes a zero length.
            l_null.write = [](OutputStream& o_stream) { return o_stream.Write(static_cast<const char*>(nullptr)); };
            QTest::newRow("null C string is the empty text") << l_null << QByteArray::fromHex("00000000");
        }
        QTest::newRow("list empty") << Encoding(std::list<int>()) << QByteArray::fromHex("00000000");
        QTest::newRow("list keeps its order")
            << Encoding(std::list<std::string>{"b", "a", ""})
            << U32(3) + Str("b") + Str("a") + Str("");
        // Elements leave in std::set order, which for std::string compares bytes as unsigned: 'B'
        // < 'a' < 'b' < 0x80.
        QTest::newRow("set in ascending byte order")
            << Encoding(std::set<std::string>{"b", "a", "B", "\x80"})
            << U32(4) + Str("B") + Str("a") + Str("b") + Str("\x80");
        // A single count comes first, then each key followed directly by its value.
        QTest::newRow("map in ascending key order, key then value")
            << Encoding(std::map<int, std::string>{{2, "x"}, {-1, "y"}})
            << U32(2) + I32(-1) + Str("y") + I32(2) + Str("x");
        QTest::newRow("map of lists")
            << Encoding(std::map<std::string, std::list<int>>{{"k", {7, 8}}, {"e", {}}})
            << U32(2) + Str("e") + U32(0) + Str("k") + U32(2) + I32(7) + I32(8);
        // 0x7F000001 little-endian is 01 00 00 7f, and the pair is just its two members back to
        // back.
        QTest::newRow("pair has no count")
            << Encoding(std::pair<unsigned int, int>(0x7F000001u, 2235))
            << QByteArray::fromHex("0100007f") + I32(2235);
        QTest::newRow("list of pairs")
            << Encoding(std::list<std::pair<unsigned int, unsigned int>>{{0, 320}, {2, 1}})
            << U32(2) + U32(0) + U32(320) + U32(2) + U32(1);
    }

    void encoding()
    {
        CheckEncodingRow();
    }

    void badInput_data()
    {
        AddDecodeColumns();

        // 131072 bytes is the largest accepted text; the rows just above and below the limit show
        // where reading stops.
        const QByteArray l_limit(131072, 'x');
        const std::string l_old = "old";

        QTest::newRow("text of 131072 bytes is read")
            << Str(l_limit) << Into(l_old) << true << "<131072 bytes>" << 0;
        // Only the length is consumed. The 131073 text bytes stay pending and the target keeps
        // "old".
        QTest::newRow("text of 131073 bytes fails after its length")
            << Str(l_limit + "x") << Into(l_old) << false << "\"old\"" << 131073;
        QTest::newRow("text length 0xFFFFFFFF fails after its length")
            << U32(0xFFFFFFFFu) + "abc" << Into(l_old) << false << "\"old\"" << 3;
        // The length is consumed although only 3 of its 5 bytes exist, and those 3 remain.
        QTest::newRow("short text keeps the old value, length consumed")
            << U32(5) + "abc" << Into(l_old) << false << "\"old\"" << 3;
        QTest::newRow("text length cut short")
            << QByteArray::fromHex("0100") << Into(l_old) << false << "\"old\"" << 2;
        // All five text bytes are consumed, so the int that follows reads as 7.
        QTest::newRow("text cut at NUL, next value after all its bytes")
            << Str(QByteArray("ab\0cd", 5)) + I32(7) << Into(std::pair<std::string, int>())
            << true << "(\"ab\", 7)" << 0;
        QTest::newRow("text starting with NUL is empty")
            << Str(QByteArray("\0abc", 4)) << Into(l_old) << true << "\"\"" << 0;
        // A scalar read with too few bytes consumes none of them and leaves the target unchanged.
        QTest::newRow("int with 3 bytes left")
            << QByteArray::fromHex("010203") << Into(9) << false << "9" << 3;
        QTest::newRow("int64 with 7 bytes left")
            << QByteArray::fromHex("01020304050607") << Into(9LL) << false << "9" << 7;
        QTest::newRow("bool is true for any non-zero byte")
            << QByteArray::fromHex("02") << Into(false) << true << "true" << 0;
        QTest::newRow("bool from nothing")
            << QByteArray() << Into(true) << false << "true" << 0;
        // The old contents ({9}) are dropped once the count is read. The third element's two bytes
        // stay pending.
        QTest::newRow("list failing at its third element keeps two")
            << U32(3) + I32(1) + I32(2) + QByteArray::fromHex("0300") << Into(std::list<int>{9})
            << false << "[1, 2]" << 2;
        QTest::newRow("list count 131073 refused, list emptied")
            << U32(131073) + I32(1) << Into(std::list<int>{9}) << false << "[]" << 4;
        // At exactly the limit the count is accepted. Reading then fails on the missing second
        // element after storing the first.
        QTest::newRow("list count 131072 with one element present")
            << U32(131072) + I32(1) << Into(std::list<int>()) << false << "[1]" << 0;
        // Even a missing count clears the list, and the three bytes remain.
        QTest::newRow("list count missing")
            << QByteArray::fromHex("000000") << Into(std::list<int>{9}) << false << "[]" << 3;
        QTest::newRow("empty list replaces contents")
            << U32(0) << Into(std::list<int>{9}) << true << "[]" << 0;
        QTest::newRow("map: last duplicate key wins")
            << U32(3) + I32(1) + Str("a") + I32(2) + Str("b") + I32(1) + Str("c")
            << Into(std::map<int, std::string>{{5, "z"}}) << true << "{1: \"c\", 2: \"b\"}" << 0;
        // Key 2 is read, but its value's length promises 4 bytes with only 2 present. The entry is
        // dropped and the earlier one kept.
        QTest::newRow("map entry without its value is not stored")
            << U32(2) + I32(1) + Str("a") + I32(2) + U32(4) + "xy"
            << Into(std::map<int, std::string>()) << false << "{1: \"a\"}" << 2;
        QTest::newRow("set keeps a repeated element once")
            << U32(3) + Str("a") + Str("b") + Str("a") << Into(std::set<std::string>{"z"})
            << true << "{\"a\", \"b\"}" << 0;
        // The inner set for "g" is refused at its count, so "g" is not stored. "f" stays, and the
        // outer read fails.
        QTest::newRow("nested count over the limit fails the outer map")
            << U32(2) + Str("f") + U32(1) + Str("x") + Str("g") + U32(131073)
            << Into(std::map<std::string, std::set<std::string>>())
            << false << "{\"f\": {\"x\"}}" << 0;
        // The string's length is refused. The int behind it stays unread and both members keep
        // their old values.
        QTest::newRow("pair: second not read when the first fails")
            << U32(131073) + I32(5) << Into(std::pair<std::string, int>("old", 9))
            << false << "(\"old\", 9)" << 4;
        // 7 lands in first, then the short int fails and second keeps 9.
        QTest::newRow("pair: first kept when the second is short")
            << U32(7) + QByteArray::fromHex("0102") << Into(std::pair<unsigned int, int>(1, 9))
            << false << "(7, 9)" << 2;
    }

    void badInput()
    {
        CheckDecodeRow();
    }

    void growth_data()
    {
        QTest::addColumn<QList<int>>("writes");
        // Rows give write lengths and the array size expected afterwards. The array starts at 256
        // and doubles whenever a write would fill it completely, so 255 bytes fit but 256 need
        // 512.
        QTest::addColumn<long>("size");

        QTest::newRow("new stream") << QList<int>{} << 256L;
        QTest::newRow("255 bytes stay in 256") << QList<int>{255} << 256L;
        QTest::newRow("256 bytes grow to 512") << QList<int>{256} << 512L;
        QTest::newRow("1000 bytes grow to 1024") << QList<int>{1000} << 1024L;
        QTest::newRow("1024 bytes grow to 2048") << QList<int>{1024} << 2048L;
        QTest::newRow("200 + 55 stay in 256") << QList<int>{200, 55} << 256L;
        QTest::newRow("255 + 1 grow to 512") << QList<int>{255, 1} << 512L;
        // 300 writes of 7 bytes make 2100, past 2048, so the array ends at 4096.
        QTest::newRow("many small writes") << QList<int>(300, 7) << 4096L;
    }

    void growth()
    {
        QFETCH(QList<int>, writes);
        QFETCH(long, size);

        MemStream l_stream;
        QByteArray l_expected;
        for (int l_length : writes)
        {
            QByteArray l_chunk;
            for (int l_index = 0; l_index < l_length; ++l_index)
                l_chunk.append(static_cast<char>(l_expected.size() + l_index));
            QVERIFY(l_stream.WriteBuffer(l_chunk.constData(), static_cast<unsigned long>(l_length)));
            l_expected += l_chunk;
        }
        QCOMPARE(l_stream.GetBufferSize(), size);
        QCOMPARE(WrittenBytes(l_stream), l_expected);
        QCOMPARE(l_stream.GetPendingReadLength(), long(l_expected.size()));
    }

    void pendingReadAndFramingViews()
    {
        MemStream l_stream;
        const char l_bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        QVERIFY(l_stream.WriteBuffer(l_bytes, 10));
        char l_read[4];
        QVERIFY(l_stream.ReadBuffer(l_read, 4));

        QCOMPARE(l_stream.GetPendingReadLength(), 6L);
        // The read pointer is the array start plus the read index, while GetBuffer points at
        // offset 0.
        QVERIFY(l_stream.GetReadBuffer() == l_stream.GetBuffer() + 4);
        QCOMPARE(l_stream.GetReadBuffer()[0], char(4));
        // Framing sends everything written, whatever has been read.
        QCOMPARE(l_stream.GetWriteIndex(), 10L);
        QCOMPARE(QByteArray(l_stream.GetBuffer(), 10), QByteArray(l_bytes, 10));

        // A read of more than is pending consumes nothing.
        char l_tooMany[7];
        QVERIFY(!l_stream.ReadBuffer(l_tooMany, 7));
        QCOMPARE(l_stream.GetPendingReadLength(), 6L);
    }

    void copiesShareBufferAndPositions()
    {
        // A copy refers to the same array and shares both indices, so a read through one moves the
        // other. After the copy reads an int, the original has 4 of its 8 bytes pending.
        MemStream l_original;
        QVERIFY(l_original.Write(1) && l_original.Write(2));
        MemStream l_copy = l_original;

        int l_value = 0;
        QVERIFY(l_copy.Read(l_value));
        QCOMPARE(l_value, 1);
        QCOMPARE(l_original.GetPendingReadLength(), 4L);

        // Growth through the copy is seen by the original: same array, same size.
        QVERIFY(l_copy.Write(std::string(600, 'z')));
        QCOMPARE(l_original.GetBufferSize(), 1024L);
        QVERIFY(l_original.GetBuffer() == l_copy.GetBuffer());
        QCOMPARE(l_original.GetWriteIndex(), 8L + 4 + 600);

        MemStream l_assigned;
        l_assigned = l_copy;
        QVERIFY(l_assigned.Read(l_value));
        QCOMPARE(l_value, 2);
        // 612 written minus the two ints read (8 bytes) leaves 604.
        QCOMPARE(l_original.GetPendingReadLength(), 604L);

        // The bytes outlive the copies they were written through.
        MemStream l_survivor;
        {
            MemStream l_temporary;
            QVERIFY(l_temporary.Write(std::string("kept")));
            l_survivor = l_temporary;
        }
        std::string l_text;
        QVERIFY(l_survivor.Read(l_text));
        QCOMPARE(l_text, std::string("kept"));
    }

    void reserveBuffer_data()
    {
        // ReserveBuffer resizes only while nothing has been written. Once a byte is written, it
        // reports success and leaves the array alone, even for LONG_MAX.
        QTest::addColumn<int>("written");
        QTest::addColumn<long>("reserve");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<long>("size");

        QTest::newRow("smaller than the array") << 0 << 100L << true << 256L;
        QTest::newRow("equal to the array") << 0 << 256L << true << 256L;
        QTest::newRow("larger: exactly that size") << 0 << 1000L << true << 1000L;
        QTest::newRow("after a written byte: nothing") << 1 << 1000L << true << 256L;
        QTest::newRow("negative size refused") << 0 << -1L << false << 256L;
        QTest::newRow("unallocatable size refused") << 0 << LONG_MAX << false << 256L;
        QTest::newRow("unallocatable size after a write: nothing") << 1 << LONG_MAX << true << 256L;
    }

    void reserveBuffer()
    {
        QFETCH(int, written);
        QFETCH(long, reserve);
        QFETCH(bool, ok);
        QFETCH(long, size);

        MemStream l_stream;
        for (int l_index = 0; l_index < written; ++l_index)
            QVERIFY(l_stream.Write(static_cast<unsigned char>(0x5A)));
        QCOMPARE(l_stream.ReserveBuffer(reserve), ok);
        QCOMPARE(l_stream.GetBufferSize(), size);
        QCOMPARE(l_stream.GetWriteIndex(), long(written));
        QCOMPARE(QByteArray(l_stream.GetBuffer(), written), QByteArray(written, 0x5A));

        // Whatever happened, the stream still works.
        QVERIFY(l_stream.Write(7));
        unsigned char l_byte = 0;
        for (int l_index = 0; l_index < written; ++l_index)
            QVERIFY(l_stream.Read(l_byte));
        int l_value = 0;
        QVERIFY(l_stream.Read(l_value));
        QCOMPARE(l_value, 7);
    }

    void receiveStraightIntoTheArray()
    {
        // The way a connection takes a 1000-byte body off its socket.
        MemStream l_stream;
        // The array is sized exactly to the body so the data can be copied in place and the write
        // index advanced by hand, in two parts as partial receives would arrive.
        QVERIFY(l_stream.ReserveBuffer(1000));
        QByteArray l_body = I32(42) + QByteArray(996, 'b');
        std::memcpy(l_stream.GetBuffer(), l_body.constData(), 600);
        l_stream.AdvanceWriteIndex(600);
        // The second part goes at the current write index, 600.
        std::memcpy(l_stream.GetBuffer() + l_stream.GetWriteIndex(), l_body.constData() + 600, 400);
        l_stream.AdvanceWriteIndex(400);
        QCOMPARE(l_stream.GetWriteIndex(), 1000L);
        QCOMPARE(l_stream.GetBufferSize(), 1000L);

        int l_code = 0;
        QVERIFY(l_stream.Read(l_code));
        QCOMPARE(l_code, 42);
        QCOMPARE(l_stream.GetPendingReadLength(), 996L);

        // A full array grows on the next write.
        QVERIFY(l_stream.Write(static_cast<unsigned char>(1)));
        QCOMPARE(l_stream.GetBufferSize(), 2000L);
        QCOMPARE(WrittenBytes(l_stream), l_body + U8(1));
    }

    void resetIndicesKeepsTheArray()
    {
        MemStream l_stream;
        // A 300-byte text plus its 4-byte length is 304 bytes, which grew the array to 512.
        QVERIFY(l_stream.Write(std::string(300, 'a')));
        std::string l_text;
        QVERIFY(l_stream.Read(l_text));
        // Both indices return to 0 but the 512-byte array stays, so the text can no longer be
        // read.
        l_stream.ResetIndices();

        QCOMPARE(l_stream.GetPendingReadLength(), 0L);
        QCOMPARE(l_stream.GetWriteIndex(), 0L);
        QCOMPARE(l_stream.GetBufferSize(), 512L);
        QVERIFY(!l_stream.Read(l_text));

        QVERIFY(l_stream.Write(3));
        QCOMPARE(WrittenBytes(l_stream), I32(3));
        // Write index 0 again, so the next body may replace the array.
        l_stream.ResetIndices();
        QVERIFY(l_stream.ReserveBuffer(5000));
        QCOMPARE(l_stream.GetBufferSize(), 5000L);
    }

    void advanceWriteIndexStopsPastTheArray_data()
    {
        QTest::addColumn<QString>("assertionCase");
        QTest::newRow("one byte past") << "advancePastArray";
        QTest::newRow("count that would wrap") << "advanceByHugeCount";
    }

    void advanceWriteIndexStopsPastTheArray()
    {
        QFETCH(QString, assertionCase);
        MemStream l_stream;
        // Advancing to exactly INITIAL_SIZE fills the array and is allowed in-process. The
        // overshoot cases run in a child because they must stop the process.
        l_stream.AdvanceWriteIndex(MemStream::INITIAL_SIZE);
        QCOMPARE(l_stream.GetWriteIndex(), MemStream::INITIAL_SIZE);

        AssertionResult l_result = RunAssertionCaseInChild(assertionCase);
        QVERIFY(l_result.crashed);
        // The child's standard error must name the failed bound condition and the MemStream
        // location. The child must not report the case as having returned.
        QVERIFY2(l_result.standardError.contains("mp_buffer->m_writeIndex <= mp_buffer->m_bufferSize"),
                 l_result.standardError);
        QVERIFY2(l_result.standardError.contains("file MemStream, line 80"), l_result.standardError);
        QVERIFY(!l_result.standardError.contains("assertion case returned"));
    }

    void rcptrNullAccessStops()
    {
        // The child must stop on the rcptr null check before printing "value".
        AssertionResult l_result = RunAssertionCaseInChild("nullRcptrAccess");
        QVERIFY(l_result.crashed);
        QVERIFY2(l_result.standardError.contains("mp_object != 0"), l_result.standardError);
        QVERIFY2(l_result.standardError.contains("file rcptr, line 84"), l_result.standardError);
        QVERIFY(!l_result.standardError.contains("value"));
    }

    void rcptrSharesAndReleases()
    {
        Counted::s_destroyed = 0;
        {
            rcptr<Counted> l_null;
            // Copying a null rcptr creates no count: both report 0.
            rcptr<Counted> l_nullCopy = l_null;
            QVERIFY(l_nullCopy.IsNull());
            QCOMPARE(l_nullCopy.GetReferenceCount(), 0);

            rcptr<Counted> l_first(new Counted(1));
            QCOMPARE(l_first.GetReferenceCount(), 1);
            {
                rcptr<Counted> l_second = l_first;
                QCOMPARE(l_first.GetReferenceCount(), 2);
                QCOMPARE(l_second.get(), l_first.get());
            }
            QCOMPARE(l_first.GetReferenceCount(), 1);
            QCOMPARE(Counted::s_destroyed, 0);

            // Self-assignment, directly and through a copy of the same object.
            rcptr<Counted>& l_alias = l_first;
            // Assigning l_first to itself through a reference must not drop the count to zero and
            // delete the object.
            l_first = l_alias;
            QCOMPARE(l_first.GetReferenceCount(), 1);
            QCOMPARE(l_first->m_value, 1);
            // Assigning the raw pointer it already holds must also keep the count at 1 and free
            // nothing.
            l_first = l_first.get();
            QCOMPARE(l_first.GetReferenceCount(), 1);
            QCOMPARE(Counted::s_destroyed, 0);

            // A new object releases the old one first.
            rcptr<Counted> l_keeper = l_first;
            // l_first moves to a new object. The old one survives because l_keeper still holds it.
            l_first = new Counted(2);
            QCOMPARE(Counted::s_destroyed, 0);
            QCOMPARE(l_keeper.GetReferenceCount(), 1);
            // Moving l_keeper releases the last reference to object 1, which is the first
            // destruction.
            l_keeper = l_first;
            QCOMPARE(Counted::s_destroyed, 1);
            QCOMPARE(l_first.GetReferenceCount(), 2);

            l_first = l_null;
            QVERIFY(l_first.IsNull());
            QCOMPARE(l_keeper->m_value, 2);
        }
        // Object 2, held only by l_keeper at the end, is freed when the scope closes, for two
        // destructions in all.
        QCOMPARE(Counted::s_destroyed, 2);
    }
};

QF_TEST_MAIN_WITH_ASSERTIONS(TestStream)
#include "tst_stream.moc"
