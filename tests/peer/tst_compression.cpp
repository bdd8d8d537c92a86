#include <QtTest>

#include "support/Deflate.h"
#include "support/StreamText.h"

#include "data/FileInfo.h"
#include "data/MemStream.h"
#include "peer/Compression.h"

#include <zlib.h>

#include <new>

using namespace StreamText;

Q_DECLARE_METATYPE(InflateResult)

namespace
{
    // Deflates all of i_plain in one go through a stream set up by the caller, and
    // ends the stream.
    QByteArray DeflateThrough(z_stream& io_stream, const QByteArray& i_plain)
    {
        QByteArray l_out(static_cast<qsizetype>(deflateBound(&io_stream, static_cast<uLong>(i_plain.size()))), '\0');
        io_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(i_plain.constData()));
        io_stream.avail_in = static_cast<uInt>(i_plain.size());
        io_stream.next_out = reinterpret_cast<Bytef*>(l_out.data());
        io_stream.avail_out = static_cast<uInt>(l_out.size());
        deflate(&io_stream, Z_FINISH);
        l_out.truncate(static_cast<qsizetype>(io_stream.total_out));
        deflateEnd(&io_stream);
        return l_out;
    }

    // A stream that needs a preset dictionary to inflate.
    QByteArray DeflateWithDictionary(const QByteArray& i_plain)
    {
        z_stream l_stream{};
        deflateInit(&l_stream, 9);
        deflateSetDictionary(&l_stream, reinterpret_cast<const Bytef*>("music"), 5);
        return DeflateThrough(l_stream, i_plain);
    }

    // A deflate stream without the zlib header and checksum.
    QByteArray RawDeflate(const QByteArray& i_plain)
    {
        z_stream l_stream{};
        deflateInit2(&l_stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        return DeflateThrough(l_stream, i_plain);
    }

    QByteArray ShareListPlain()
    {
        FileInfoMap l_map;
        l_map["Music\\Blue River"].insert(File("01 - Night.mp3", 4012345, "mp3", {{0, 320}, {2, 0}}));
        l_map["Music\\Blue River"].insert(File("cover.jpg", 51234));
        l_map["Music\\Ghost"].insert(File("07 - Silver Lights.mp3", 7000001, "mp3", {{0, 192}, {2, 1}}));
        MemStream l_stream;
        l_stream.Write(l_map);
        l_stream.Write(AttributeTranslationTable());
        return WrittenBytes(l_stream);
    }

    QByteArray Text(int i_length)
    {
        QByteArray l_text;
        for (int l_index = 0; l_text.size() < i_length; ++l_index)
            l_text += "line " + QByteArray::number(l_index) + " of a share list\n";
        l_text.truncate(i_length);
        return l_text;
    }

    // Keeps what is written; can refuse writes, or throw as a failed allocation
    // does, once a number of bytes has been taken.
    class Sink : public OutputStream
    {
    public:
        enum Failure
        {
            Never,
            Refuse,
            Throw
        };

        explicit Sink(Failure i_failure = Never, std::size_t i_limit = 0, bool i_keep = true)
            : m_failure(i_failure), m_limit(i_limit), m_keep(i_keep)
        {
        }

        bool WriteBuffer(const void* ip_buffer, unsigned long i_length) override
        {
            if (m_failure != Never && m_total + i_length > m_limit)
            {
                if (m_failure == Throw)
                    throw std::bad_alloc();
                return false;
            }
            m_total += i_length;
            if (m_keep)
                m_bytes.append(static_cast<const char*>(ip_buffer), static_cast<qsizetype>(i_length));
            return true;
        }

        Failure m_failure;
        std::size_t m_limit;
        bool m_keep;
        std::size_t m_total = 0;
        QByteArray m_bytes;
    };
}

class TestCompression : public QObject
{
    Q_OBJECT
private slots:
    void compressIsWhatSendersProduce_data();
    void compressIsWhatSendersProduce();
    void inflate_data();
    void inflate();
    void bombStaysUnderTheCeiling_data();
    void bombStaysUnderTheCeiling();
    void budget();
    void inflateInStretches_data();
    void inflateInStretches();
    void defaultCeiling_data();
    void defaultCeiling();
    void outOfMemory_data();
    void outOfMemory();
    void messageBodyAfterTheCode();
};

void TestCompression::compressIsWhatSendersProduce_data()
{
    QTest::addColumn<QByteArray>("plain");

    QTest::newRow("share list") << ShareListPlain();
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray("x");
    // Random bytes do not compress: the stream is longer than the plain body, and
    // the buffer of twice the length plus 12 still holds it.
    QByteArray l_noise;
    quint32 l_seed = 12345;
    for (int l_index = 0; l_index < 100000; ++l_index)
    {
        l_seed = l_seed * 1103515245u + 12345u;
        l_noise.append(static_cast<char>(l_seed >> 24));
    }
    QTest::newRow("incompressible") << l_noise;
}

// The bytes are those of compress2 at level 9, and they inflate back.
void TestCompression::compressIsWhatSendersProduce()
{
    QFETCH(QByteArray, plain);

    MemStream l_message;
    l_message.Write(5u);
    QVERIFY(CompressBody(plain.constData(), static_cast<std::size_t>(plain.size()), l_message));
    QByteArray l_written = WrittenBytes(l_message);
    QCOMPARE(l_written.left(4), U32(5));
    QCOMPARE(l_written.mid(4), Deflate(plain, 9));

    Sink l_plain;
    QCOMPARE(InflateBody(l_written.constData() + 4, static_cast<std::size_t>(l_written.size() - 4), l_plain),
             InflateResult::Inflated);
    QCOMPARE(l_plain.m_bytes, plain);
}

void TestCompression::inflate_data()
{
    QTest::addColumn<QByteArray>("compressed");
    QTest::addColumn<qulonglong>("ceiling");
    QTest::addColumn<InflateResult>("result");
    QTest::addColumn<QByteArray>("plain");

    const QByteArray l_share = ShareListPlain();
    const QByteArray l_stream = Deflate(l_share);
    const qulonglong l_default = MAXIMUM_INFLATED_SIZE;

    QTest::newRow("share list") << l_stream << l_default << InflateResult::Inflated << l_share;
    QTest::newRow("share list made at level 1") << Deflate(l_share, 1) << l_default << InflateResult::Inflated << l_share;
    QTest::newRow("stored without compression") << Deflate(l_share, 0) << l_default << InflateResult::Inflated << l_share;
    // Bytes after the end of the stream are ignored like bytes after any message's
    // last field: the stream's own checksum has already vouched for the body.
    QTest::newRow("trailing bytes after the stream")
        << l_stream + QByteArray("garbage\0\xff", 9) << l_default << InflateResult::Inflated << l_share;
    QTest::newRow("a second stream after the first") << l_stream + Deflate("more") << l_default << InflateResult::Inflated << l_share;
    // A whole stream of nothing: it inflates, and the reader then fails on it.
    QTest::newRow("stream of an empty body") << Deflate(QByteArray()) << l_default << InflateResult::Inflated << QByteArray();

    QTest::newRow("no bytes at all") << QByteArray() << l_default << InflateResult::NotInflated << QByteArray();
    QByteArray l_checksum = l_stream;
    l_checksum[l_checksum.size() - 1] = static_cast<char>(l_checksum.back() ^ 0x01);
    QTest::newRow("checksum wrong") << l_checksum << l_default << InflateResult::NotInflated << QByteArray();
    QByteArray l_header = l_stream;
    l_header[1] = static_cast<char>(l_header[1] ^ 0x01);
    QTest::newRow("header check wrong") << l_header << l_default << InflateResult::NotInflated << QByteArray();
    QByteArray l_body = l_stream;
    l_body[l_body.size() / 2] = static_cast<char>(l_body[l_body.size() / 2] ^ 0x5a);
    QTest::newRow("body bytes changed") << l_body << l_default << InflateResult::NotInflated << QByteArray();
    QTest::newRow("last byte missing") << l_stream.chopped(1) << l_default << InflateResult::NotInflated << QByteArray();
    QTest::newRow("checksum missing") << l_stream.chopped(4) << l_default << InflateResult::NotInflated << QByteArray();
    QTest::newRow("cut in half") << l_stream.left(l_stream.size() / 2) << l_default << InflateResult::NotInflated << QByteArray();
    QTest::newRow("header only") << l_stream.left(2) << l_default << InflateResult::NotInflated << QByteArray();
    QTest::newRow("one byte") << l_stream.left(1) << l_default << InflateResult::NotInflated << QByteArray();
    QTest::newRow("raw deflate without zlib wrapper") << RawDeflate(l_share) << l_default << InflateResult::NotInflated << QByteArray();
    QTest::newRow("needs a preset dictionary") << DeflateWithDictionary(l_share) << l_default << InflateResult::NotInflated << QByteArray();
    // A length in front of the stream is no part of the wire format.
    QTest::newRow("size hint in front") << QByteArray::fromHex("00000040") + l_stream << l_default << InflateResult::NotInflated << QByteArray();

    const QByteArray l_text = Text(200000);
    const QByteArray l_textStream = Deflate(l_text);
    QTest::newRow("exactly the ceiling") << l_textStream << qulonglong(200000) << InflateResult::Inflated << l_text;
    QTest::newRow("one byte over the ceiling") << l_textStream << qulonglong(199999) << InflateResult::NotInflated << QByteArray();
    QTest::newRow("ceiling 0, empty body") << Deflate(QByteArray()) << qulonglong(0) << InflateResult::Inflated << QByteArray();
    QTest::newRow("ceiling 0, one byte") << Deflate("x") << qulonglong(0) << InflateResult::NotInflated << QByteArray();
    // A ceiling over the whole address space must not wrap around into none at all.
    QTest::newRow("unlimited ceiling") << l_textStream << qulonglong(SIZE_MAX) << InflateResult::Inflated << l_text;
}

void TestCompression::inflate()
{
    QFETCH(QByteArray, compressed);
    QFETCH(qulonglong, ceiling);
    QFETCH(InflateResult, result);
    QFETCH(QByteArray, plain);

    Sink l_plain;
    QCOMPARE(InflateBody(compressed.constData(), static_cast<std::size_t>(compressed.size()), l_plain,
                         static_cast<std::size_t>(ceiling)),
             result);
    if (result == InflateResult::Inflated)
        QCOMPARE(l_plain.m_bytes, plain);
    QVERIFY(l_plain.m_total <= ceiling);
}

// Zeros make a stream of about a thousandth of their size; over the ceiling they
// are refused, and neither the output nor the array it grows in passes the ceiling
// (with the one byte that shows the excess), whatever the ceiling's size.
void TestCompression::bombStaysUnderTheCeiling_data()
{
    QTest::addColumn<qulonglong>("ceiling");
    QTest::addColumn<qulonglong>("zeros");

    QTest::newRow("64 KiB, a megabyte of zeros") << qulonglong(64 * 1024) << qulonglong(1024 * 1024);
    QTest::newRow("3 MiB, 10 MiB of zeros") << qulonglong(3 * 1024 * 1024) << qulonglong(10 * 1024 * 1024);
    QTest::newRow("a power of two, 4 MiB, 8 MiB of zeros") << qulonglong(4 * 1024 * 1024) << qulonglong(8 * 1024 * 1024);
}

void TestCompression::bombStaysUnderTheCeiling()
{
    QFETCH(qulonglong, ceiling);
    QFETCH(qulonglong, zeros);
    const std::size_t l_ceiling = static_cast<std::size_t>(ceiling);
    const QByteArray l_bomb = DeflateZeros(static_cast<std::size_t>(zeros));
    QVERIFY(qulonglong(l_bomb.size()) < zeros / 100);

    Sink l_sink;
    QCOMPARE(InflateBody(l_bomb.constData(), static_cast<std::size_t>(l_bomb.size()), l_sink, l_ceiling),
             InflateResult::NotInflated);
    QVERIFY(l_sink.m_total <= l_ceiling);

    MemStream l_message;
    l_message.WriteBuffer(l_bomb.constData(), static_cast<unsigned long>(l_bomb.size()));
    MemStream l_plain;
    QCOMPARE(InflateBody(l_message, l_plain, l_ceiling), InflateResult::NotInflated);
    QVERIFY(l_plain.GetWriteIndex() <= static_cast<long>(l_ceiling));
    QVERIFY2(l_plain.GetBufferSize() <= static_cast<long>(l_ceiling + 1), qPrintable(QString::number(l_plain.GetBufferSize())));

    // Exactly the ceiling is a body, in an array no larger.
    const QByteArray l_full = DeflateZeros(l_ceiling);
    MemStream l_fullMessage;
    l_fullMessage.WriteBuffer(l_full.constData(), static_cast<unsigned long>(l_full.size()));
    MemStream l_fullPlain;
    QCOMPARE(InflateBody(l_fullMessage, l_fullPlain, l_ceiling), InflateResult::Inflated);
    QCOMPARE(l_fullPlain.GetWriteIndex(), static_cast<long>(l_ceiling));
    QVERIFY(l_fullPlain.GetBufferSize() <= static_cast<long>(l_ceiling + 1));
}

// A body inflated a stretch at a time: each stretch stops exactly where it was
// asked to, with nothing produced past it, until the stream ends; the end is seen at
// exactly its length too; compressed bytes that run out are told apart from bad
// ones. "to N": inflate to N plain bytes, giving RESULT and PRODUCED.
void TestCompression::inflateInStretches_data()
{
    QTest::addColumn<QByteArray>("compressed");
    QTest::addColumn<QList<qulonglong>>("targets");
    QTest::addColumn<QStringList>("outcomes"); // "RESULT PRODUCED" per target
    QTest::addColumn<bool>("ranOut");

    QByteArray l_text;
    for (int l_index = 0; l_index < 5000; ++l_index)
        l_text += QByteArray::number(l_index * 7919 % 100003) + ' ';
    const QByteArray l_stream = Deflate(l_text);
    const qulonglong l_length = qulonglong(l_text.size());
    const QString l_whole = QString("Inflated %1").arg(l_length);
    QTest::newRow("head, then more, then the rest")
        << l_stream << QList<qulonglong>{4, 13, 20000, l_length + 10} << QStringList{"Stopped 4", "Stopped 13", "Stopped 20000", l_whole}
        << false;
    QTest::newRow("exactly its length") << l_stream << QList<qulonglong>{l_length} << QStringList{l_whole} << false;
    QTest::newRow("one byte short of its length") << l_stream << QList<qulonglong>{l_length - 1}
                                                   << QStringList{QString("Stopped %1").arg(l_length - 1)} << false;
    QTest::newRow("after the end, the end again") << l_stream << QList<qulonglong>{l_length + 1, 5} << QStringList{l_whole, l_whole}
                                                  << false;
    QTest::newRow("a bomb stops at the stretch") << DeflateZeros(64 * 1024 * 1024) << QList<qulonglong>{13, 1024 * 1024}
                                                 << QStringList{"Stopped 13", "Stopped 1048576"} << false;
    QTest::newRow("cut short: the bytes ran out") << l_stream.left(l_stream.size() / 2) << QList<qulonglong>{4, l_length}
                                                  << QStringList{"Stopped 4", "NotInflated"} << true;
    QByteArray l_corrupt = l_stream;
    l_corrupt[l_corrupt.size() / 2] = char(l_corrupt[l_corrupt.size() / 2] ^ 0x55);
    QTest::newRow("corrupt past the first stretch") << l_corrupt << QList<qulonglong>{4, l_length} << QStringList{"Stopped 4", "NotInflated"}
                                                    << false;
}

void TestCompression::inflateInStretches()
{
    QFETCH(QByteArray, compressed);
    QFETCH(QList<qulonglong>, targets);
    QFETCH(QStringList, outcomes);
    QFETCH(bool, ranOut);

    MemStream l_message;
    l_message.WriteBuffer(compressed.constData(), static_cast<unsigned long>(compressed.size()));
    MemStream l_plain;
    InflateShare l_share;
    BodyInflater l_inflater(l_message, l_plain, &l_share);
    QStringList l_outcomes;
    for (qulonglong l_target : targets)
    {
        const InflateResult l_result = l_inflater.InflateTo(std::size_t(l_target));
        QCOMPARE(l_inflater.Produced(), std::size_t(l_plain.GetWriteIndex()));
        switch (l_result)
        {
        case InflateResult::Inflated:
            l_outcomes << QString("Inflated %1").arg(l_inflater.Produced());
            break;
        case InflateResult::Stopped:
            l_outcomes << QString("Stopped %1").arg(l_inflater.Produced());
            // Nothing is produced, nor room made, past what was asked for.
            QVERIFY(std::size_t(l_plain.GetBufferSize()) <= std::max<std::size_t>(l_target, MemStream::INITIAL_SIZE));
            break;
        case InflateResult::NotInflated:
            l_outcomes << "NotInflated";
            break;
        case InflateResult::OutOfMemory:
        case InflateResult::OverBudget:
            l_outcomes << "no memory";
            break;
        }
    }
    QCOMPARE(l_outcomes, outcomes);
    QCOMPARE(l_inflater.RanOut(), ranOut);
    QVERIFY(l_share.Taken() + MemStream::INITIAL_SIZE >= std::size_t(l_plain.GetBufferSize()));
    // What it inflated is the start of the body.
    bool l_whole = false;
    const QByteArray l_body = Uncompress(compressed, l_whole, 2 * 1024 * 1024);
    if (l_whole)
        QCOMPARE(QByteArray(l_plain.GetBuffer(), l_plain.GetWriteIndex()), l_body.left(l_plain.GetWriteIndex()));
}

// The budget is one for every body at once: what one share holds, another cannot
// take; a share gives its bytes back when it goes; a body that would pass the
// budget is refused as such, not as bad data.
void TestCompression::budget()
{
    const std::size_t l_before = GetInflateBudget();
    SetInflateBudget(3 * 1024 * 1024);
    const QByteArray l_twoMegabytes = DeflateZeros(2 * 1024 * 1024);
    MemStream l_message;
    l_message.WriteBuffer(l_twoMegabytes.constData(), static_cast<unsigned long>(l_twoMegabytes.size()));
    {
        InflateShare l_first;
        MemStream l_plain;
        QCOMPARE(InflateBody(l_message, l_plain, MAXIMUM_INFLATED_SIZE, &l_first), InflateResult::Inflated);
        QCOMPARE(l_plain.GetWriteIndex(), 2L * 1024 * 1024);
        QVERIFY(l_first.Taken() + MemStream::INITIAL_SIZE >= std::size_t(l_plain.GetBufferSize()));
        QCOMPARE(GetInflateBudgetInUse(), l_first.Taken());

        InflateShare l_second;
        MemStream l_secondPlain;
        QCOMPARE(InflateBody(l_message, l_secondPlain, MAXIMUM_INFLATED_SIZE, &l_second), InflateResult::OverBudget);
        QVERIFY(GetInflateBudgetInUse() <= GetInflateBudget());
    }
    QCOMPARE(GetInflateBudgetInUse(), std::size_t(0));
    {
        InflateShare l_again;
        MemStream l_plain;
        QCOMPARE(InflateBody(l_message, l_plain, MAXIMUM_INFLATED_SIZE, &l_again), InflateResult::Inflated);
    }
    SetInflateBudget(l_before);
    QCOMPARE(GetInflateBudget(), DEFAULT_INFLATE_BUDGET);
}

void TestCompression::defaultCeiling_data()
{
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<InflateResult>("result");

    QTest::newRow("exactly the default ceiling") << qulonglong(MAXIMUM_INFLATED_SIZE) << InflateResult::Inflated;
    QTest::newRow("one byte more") << qulonglong(MAXIMUM_INFLATED_SIZE + 1) << InflateResult::NotInflated;
}

// The default holds without a ceiling passed; the sink only counts, so the test
// does not need the memory.
void TestCompression::defaultCeiling()
{
    QFETCH(qulonglong, size);
    QFETCH(InflateResult, result);

    const QByteArray l_stream = DeflateZeros(static_cast<std::size_t>(size));
    Sink l_sink(Sink::Never, 0, false);
    QCOMPARE(InflateBody(l_stream.constData(), static_cast<std::size_t>(l_stream.size()), l_sink), result);
    QVERIFY(l_sink.m_total <= MAXIMUM_INFLATED_SIZE);
}

void TestCompression::outOfMemory_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<qulonglong>("limit");

    QTest::newRow("output refuses to grow at once") << int(Sink::Refuse) << qulonglong(0);
    QTest::newRow("output refuses to grow later") << int(Sink::Refuse) << qulonglong(100000);
    QTest::newRow("allocation throws at once") << int(Sink::Throw) << qulonglong(0);
    QTest::newRow("allocation throws later") << int(Sink::Throw) << qulonglong(100000);
}

// A failure of our own memory is told apart from bad data, even for a valid
// stream, and no exception leaves the call.
void TestCompression::outOfMemory()
{
    QFETCH(int, failure);
    QFETCH(qulonglong, limit);

    const QByteArray l_stream = Deflate(Text(300000));
    Sink l_sink(static_cast<Sink::Failure>(failure), static_cast<std::size_t>(limit));
    QCOMPARE(InflateBody(l_stream.constData(), static_cast<std::size_t>(l_stream.size()), l_sink),
             InflateResult::OutOfMemory);
}

// A received message is read up to its code; the body is what follows, and reading
// it leaves the message's read position alone.
void TestCompression::messageBodyAfterTheCode()
{
    const QByteArray l_share = ShareListPlain();
    MemStream l_message = StreamOf(U32(5) + Deflate(l_share));
    unsigned int l_code = 0;
    QVERIFY(l_message.Read(l_code));
    QCOMPARE(l_code, 5u);

    MemStream l_plain;
    QCOMPARE(InflateBody(l_message, l_plain), InflateResult::Inflated);
    QCOMPARE(l_message.GetPendingReadLength(), long(l_message.GetWriteIndex() - 4));
    QCOMPARE(WrittenBytes(l_plain), l_share);

    FileInfoMap l_map;
    AttributeTranslationTable l_table;
    QVERIFY(l_plain.Read(l_map));
    QVERIFY(l_plain.Read(l_table));
    QCOMPARE(l_map.size(), std::size_t(2));
    QCOMPARE(l_map["Music\\Blue River"].size(), std::size_t(2));
    QCOMPARE(Render(*l_map["Music\\Ghost"].begin()), std::string("\"07 - Silver Lights.mp3\"/7000001/\"mp3\"[(0, 192), (2, 1)]"));
    QVERIFY(l_table.empty());
    QCOMPARE(l_plain.GetPendingReadLength(), 0L);

    // Nothing after the code: nothing to inflate.
    MemStream l_bare = StreamOf(U32(5));
    QVERIFY(l_bare.Read(l_code));
    MemStream l_nothing;
    QCOMPARE(InflateBody(l_bare, l_nothing), InflateResult::NotInflated);
}

QTEST_GUILESS_MAIN(TestCompression)
#include "tst_compression.moc"
