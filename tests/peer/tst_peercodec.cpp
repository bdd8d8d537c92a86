/*
 * Feeds hand-built byte strings to PeerCodec's readers through in-memory streams and checks the
 * result and fields, with one data table per message kind. Rows build bodies from the StreamText
 * helpers, so a short or hostile message is made by leaving out, cutting or chopping pieces. Each
 * test function takes its row, runs PeerCodec::Read into a fresh message, and stops comparing once
 * the read reports failure. openingsWeWriteReadBack also writes: it checks that PeerCodec's own
 * opening and indirect-response streams read back through the same reader.
 */
#include <QtTest>

#include "support/StreamText.h"

#include "peer/PeerCodec.h"

using namespace StreamText;

// Registers the read-result enum with Qt's meta-type system so that QTest::addColumn and QFETCH
// can carry it as a column.
Q_DECLARE_METATYPE(PeerCodec::FirstMessageRead)

// The plain reading and writing of peer messages, without a graph or a socket: what
// a hostile or short message turns into before the messenger acts on it.
class TestPeerCodec : public QObject
{
    Q_OBJECT

private slots:
    void firstMessage_data();
    void firstMessage();
    void openingsWeWriteReadBack();
    void transferResponse_data();
    void transferResponse();
    void transferRequest_data();
    void transferRequest();
    void searchReplyFiles_data();
    void searchReplyFiles();
};

void TestPeerCodec::firstMessage_data()
{
    using R = PeerCodec::FirstMessageRead;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<R>("result");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<uint>("token");

    // An empty stream cannot give even a kind byte, so NoKind is expected and the test returns
    // before looking at m_kind.
    QTest::newRow("empty") << QByteArray() << R::NoKind << 0 << QByteArray() << QByteArray() << 0u;
    // The trailing 32-bit number of an opening must be present but is not kept as m_token, which
    // stays 0 here and also in the next row, where the number is 9.
    QTest::newRow("opening") << U8(1) + Str("alice") + Str("P") + U32(0) << R::Read << 1 << QByteArray("alice") << QByteArray("P") << 0u;
    // Any kind but the indirect response opens the peer's own way.
    QTest::newRow("other kind opens") << U8(7) + Str("bob") + Str("F") + U32(9) << R::Read << 7 << QByteArray("bob") << QByteArray("F") << 0u;
    // The kind is still read when the opening is short. That happens when the number is left out,
    // when the user text stops after 3 of an announced 50 bytes, or when the announced user length
    // is larger than the bytes left.
    QTest::newRow("opening without number") << U8(1) + Str("alice") + Str("P") << R::ShortOpening << 1 << QByteArray() << QByteArray() << 0u;
    QTest::newRow("opening cut in the user") << U8(1) + U32(50) + QByteArray("ali") << R::ShortOpening << 1 << QByteArray() << QByteArray() << 0u;
    QTest::newRow("user length past the end") << U8(1) + U32(0xFFFFFFFFu) << R::ShortOpening << 1 << QByteArray() << QByteArray() << 0u;
    // Kind 0 takes only a 32-bit token. Three bytes give NoToken, and bytes after a whole token
    // are left unread.
    QTest::newRow("indirect response") << U8(0) + U32(0xDEADBEEFu) << R::Read << 0 << QByteArray() << QByteArray() << 0xDEADBEEFu;
    QTest::newRow("indirect, token cut") << U8(0) + QByteArray(3, '\x01') << R::NoToken << 0 << QByteArray() << QByteArray() << 0u;
    QTest::newRow("indirect, trailing bytes ignored") << U8(0) + U32(5) + QByteArray("junk") << R::Read << 0 << QByteArray() << QByteArray() << 5u;
}

void TestPeerCodec::firstMessage()
{
    QFETCH(QByteArray, bytes);
    QFETCH(PeerCodec::FirstMessageRead, result);
    QFETCH(int, kind);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, type);
    QFETCH(uint, token);

    MemStream l_stream = StreamOf(bytes);
    PeerCodec::FirstMessage l_message;
    QCOMPARE(PeerCodec::Read(l_stream, l_message), result);
    // Without a kind byte no field is filled, so nothing more is compared.
    if (result == PeerCodec::FirstMessageRead::NoKind)
        return;
    QCOMPARE(int(l_message.m_kind), kind);
    // ShortOpening and NoToken still set m_kind, which was compared above, but user, type and
    // token are only compared after a full read.
    if (result != PeerCodec::FirstMessageRead::Read)
        return;
    QCOMPARE(QByteArray::fromStdString(l_message.m_user), user);
    QCOMPARE(QByteArray::fromStdString(l_message.m_type), type);
    QCOMPARE(l_message.m_token, token);
}

// What this client opens a connection with is what the other side reads.
void TestPeerCodec::openingsWeWriteReadBack()
{
    // Each connection type must come out byte for byte as kind 1, the user, the type and a zero
    // number. It must then read back as a full opening with the same user and type.
    for (const char* lp_type : {"P", "F", "D"})
    {
        MemStream l_opening = PeerCodec::PeerConnection("newcomer", lp_type);
        QCOMPARE(WrittenBytes(l_opening), U8(1) + Str("newcomer") + Str(lp_type) + U32(0));
        MemStream l_stream = StreamOf(WrittenBytes(l_opening));
        PeerCodec::FirstMessage l_message;
        QCOMPARE(PeerCodec::Read(l_stream, l_message), PeerCodec::FirstMessageRead::Read);
        QCOMPARE(l_message.m_user, std::string("newcomer"));
        QCOMPARE(l_message.m_type, std::string(lp_type));
    }
    // An indirect response written with token 77 must read back as kind INIT_INDIRECT_RESPONSE
    // carrying that token.
    MemStream l_response = PeerCodec::IndirectResponse(77);
    MemStream l_stream = StreamOf(WrittenBytes(l_response));
    PeerCodec::FirstMessage l_message;
    QCOMPARE(PeerCodec::Read(l_stream, l_message), PeerCodec::FirstMessageRead::Read);
    QCOMPARE(int(l_message.m_kind), int(PeerCodec::INIT_INDIRECT_RESPONSE));
    QCOMPARE(l_message.m_token, 77u);
}

void TestPeerCodec::transferResponse_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("read");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("sizeRead");
    QTest::addColumn<qlonglong>("size");
    QTest::addColumn<QByteArray>("reason");

    // A body is a token and a one-byte flag, then a 64-bit size if the flag accepts or a reason
    // string if it refuses.
    QTest::newRow("accepted with size") << U32(3) + U8(1) + I64(1234) << true << true << true << 1234LL << QByteArray();
    // For an accepted answer the size is optional. Missing, or cut to five bytes, it still reads,
    // with m_sizeRead false and m_size 0.
    QTest::newRow("accepted, size missing") << U32(3) + U8(1) << true << true << false << 0LL << QByteArray();
    QTest::newRow("accepted, size cut") << U32(3) + U8(1) + QByteArray(5, 'x') << true << true << false << 0LL << QByteArray();
    // The flag is only tested for zero, so 9 accepts like 1.
    QTest::newRow("any nonzero byte accepts") << U32(3) + U8(9) << true << true << false << 0LL << QByteArray();
    QTest::newRow("refused with reason") << U32(3) + U8(0) + Str("Queued") << true << false << false << 0LL << QByteArray("Queued");
    // Unlike a missing size, a refusal without its reason fails the whole read.
    QTest::newRow("refused, reason missing") << U32(3) + U8(0) << false << false << false << 0LL << QByteArray();
    QTest::newRow("no flag") << U32(3) << false << false << false << 0LL << QByteArray();
}

void TestPeerCodec::transferResponse()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, read);
    QFETCH(bool, accepted);
    QFETCH(bool, sizeRead);
    QFETCH(qlonglong, size);
    QFETCH(QByteArray, reason);

    MemStream l_stream = StreamOf(body);
    PeerCodec::TransferResponse l_message;
    QCOMPARE(PeerCodec::Read(l_stream, l_message), read);
    // The fields of a failed read are not compared.
    if (!read)
        return;
    QCOMPARE(l_message.m_token, 3u);
    QCOMPARE(l_message.m_accepted, accepted);
    QCOMPARE(l_message.m_sizeRead, sizeRead);
    QCOMPARE(l_message.m_size, size);
    QCOMPARE(QByteArray::fromStdString(l_message.m_reason), reason);
}

void TestPeerCodec::transferRequest_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("read");
    QTest::addColumn<qlonglong>("size");

    // A body is a 32-bit direction, a token and a file name. The trailing 64-bit size is ignored
    // after direction 0, so m_size stays 0, and is required after direction 1.
    QTest::newRow("download, no size") << I32(0) + U32(4) + Str("a.mp3") << true << 0LL;
    QTest::newRow("download, size ignored") << I32(0) + U32(4) + Str("a.mp3") + I64(99) << true << 0LL;
    QTest::newRow("upload with size") << I32(1) + U32(4) + Str("a.mp3") + I64(99) << true << 99LL;
    QTest::newRow("upload, size missing") << I32(1) + U32(4) + Str("a.mp3") << false << 0LL;
    // A file name announced as 10 bytes with only 3 present fails the read.
    QTest::newRow("file cut") << I32(0) + U32(4) + U32(10) + QByteArray("a.m") << false << 0LL;
}

void TestPeerCodec::transferRequest()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, read);
    QFETCH(qlonglong, size);

    MemStream l_stream = StreamOf(body);
    PeerCodec::TransferRequest l_message;
    QCOMPARE(PeerCodec::Read(l_stream, l_message), read);
    if (!read)
        return;
    QCOMPARE(l_message.m_token, 4u);
    QCOMPARE(l_message.m_file, std::string("a.mp3"));
    QCOMPARE(l_message.m_size, size);
}

void TestPeerCodec::searchReplyFiles_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("keep");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<int>("listed");
    QTest::addColumn<QString>("tail"); // free slot, speed, queue

    // The body has a count of 3 and three records. l_tail holds the free-slot byte, speed and
    // queue, plus a trailing 32-bit zero that the tail column does not show.
    const QByteArray l_three = U32(3) + Record("a\\1", 1) + Record("a\\2", 2) + Record("a\\3", 3);
    const QByteArray l_tail = U8(1) + I32(2048) + I32(5) + U32(0);
    QTest::newRow("all kept") << l_three + l_tail << 3 << true << QStringList{"a\\1", "a\\2", "a\\3"} << 3 << "1 2048 5";
    // keep caps how many records are stored in m_files. The rest are still parsed, so m_listed
    // counts all three and the tail after them is read.
    QTest::newRow("the first kept, the rest read past") << l_three + l_tail << 1 << true << QStringList{"a\\1"} << 3 << "1 2048 5";
    QTest::newRow("none kept") << l_three + l_tail << 0 << true << QStringList{} << 3 << "1 2048 5";
    // Missing fields after the list are not an error; they read as zero.
    QTest::newRow("the fields after the list missing") << l_three << 1 << true << QStringList{"a\\1"} << 3 << "0 0 0";
    // chopped(4) cuts the third record. It lies past the kept one, yet the read still fails, so
    // skipped records must be whole.
    QTest::newRow("a record past the kept ones cut short") << l_three.chopped(4) + l_tail << 1 << false << QStringList{} << 0 << "";
    // A count above the reader's limit fails the read even with keep 0 and a record present.
    QTest::newRow("more records announced than allowed") << U32(0x20001) + Record("a\\1", 1) << 0 << false << QStringList{} << 0 << "";
}

void TestPeerCodec::searchReplyFiles()
{
    QFETCH(QByteArray, body);
    QFETCH(int, keep);
    QFETCH(bool, read);
    QFETCH(QStringList, kept);
    QFETCH(int, listed);
    QFETCH(QString, tail);

    MemStream l_stream = StreamOf(body);
    PeerCodec::SearchReplyFiles l_files;
    // keep is passed as the cap on stored records. The kept names, the listed count and the tail
    // are then compared on their own.
    QCOMPARE(PeerCodec::Read(l_stream, l_files, std::size_t(keep)), read);
    if (!read)
        return;
    QStringList l_names;
    for (const FileInfo& l_file : l_files.m_files)
        l_names << QString::fromStdString(l_file.m_name);
    QCOMPARE(l_names, kept);
    QCOMPARE(int(l_files.m_listed), listed);
    // The free slot is turned into an int so that the three tail fields compare as one string
    // against the row.
    QCOMPARE(QString("%1 %2 %3").arg(int(l_files.m_freeSlot)).arg(l_files.m_speed).arg(l_files.m_queued), tail);
}

QTEST_GUILESS_MAIN(TestPeerCodec)
#include "tst_peercodec.moc"
