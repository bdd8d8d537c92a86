/*
 * Checks the MD5 class against fixed digests and against the MD5 of QCryptographicHash, feeding it
 * byte buffers, streams and FILE handles. A context is filled with update, closed with finalize
 * and then read with hex_digest or raw_digest. Those two return new[] buffers, which the helpers
 * Hex and Raw copy and free. The constructors that take a stream or a FILE run the whole sequence
 * at once. Misuse of that order is reported on std::cerr, which CapturedStandardError redirects so
 * that a test can compare the exact messages.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "md5/MD5.h"

namespace
{

// Copies the finalized digest text, then frees the buffer that hex_digest allocated with new[].
std::string Hex(MD5& io_context)
{
    char* l_text = io_context.hex_digest();
    std::string l_result(l_text);
    delete[] l_text;
    return l_result;
}

// The raw digest is 16 bytes with no terminator, so the length is passed explicitly.
QByteArray Raw(MD5& io_context)
{
    unsigned char* l_bytes = io_context.raw_digest();
    QByteArray l_result(reinterpret_cast<const char*>(l_bytes), 16);
    delete[] l_bytes;
    return l_result;
}

std::string Reference(const QByteArray& i_bytes)
{
    return QCryptographicHash::hash(i_bytes, QCryptographicHash::Md5).toHex().toStdString();
}

// Feeds the whole buffer in one update call, then finalizes.
std::string DigestOf(const QByteArray& i_bytes)
{
    MD5 l_context;
    l_context.update(reinterpret_cast<const unsigned char*>(i_bytes.constData()),
                     static_cast<unsigned int>(i_bytes.size()));
    l_context.finalize();
    return Hex(l_context);
}

// Deterministic bytes that cover every byte value.
QByteArray Pattern(int i_length)
{
    // Left uninitialized because the loop below writes every byte.
    QByteArray l_bytes(i_length, Qt::Uninitialized);
    quint32 l_seed = 0x1234567u;
    for (int l_index = 0; l_index < i_length; ++l_index)
    {
        // A linear congruential step that wraps modulo 2^32, so the same seed gives the same bytes
        // on every run.
        l_seed = l_seed * 1103515245u + 12345u;
        // Keeps bits 23 to 30 of the state, since char() takes the low 8 of the 9 bits left after
        // the shift.
        l_bytes[l_index] = char(l_seed >> 23);
    }
    return l_bytes;
}

// Collects what is written to std::cerr while it lives.
class CapturedStandardError
{
public:
    // m_text is declared before mp_previous, so it is constructed before its buffer is handed to
    // std::cerr here; the old buffer is saved for the destructor.
    CapturedStandardError() : mp_previous(std::cerr.rdbuf(m_text.rdbuf())) {}
    // The destructor body runs before m_text is destroyed, so std::cerr never points at a freed
    // buffer, even when a QVERIFY returns early.
    ~CapturedStandardError() { std::cerr.rdbuf(mp_previous); }
    std::string Text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
    std::streambuf* mp_previous;
};

bool DescriptorIsClosed(int i_descriptor)
{
    // errno is cleared so that a value left over from an earlier call can't make an open
    // descriptor look closed.
    errno = 0;
    // F_GETFD fails with EBADF only when the number is not an open descriptor.
    return fcntl(i_descriptor, F_GETFD) == -1 && errno == EBADF;
}

// The expected messages are compared byte for byte, including the doubled space and the newline.
const char* const kUpdateMessage = "MD5::update:  Can't update a finalized digest!\n";
const char* const kFinalizeMessage = "MD5::finalize:  Already finalized this digest!\n";
const char* const kHexMessage =
    "MD5::hex_digest:  Can't get digest if you haven't finalized the digest!\n";
const char* const kRawMessage =
    "MD5::raw_digest:  Can't get digest if you haven't finalized the digest!\n";

std::string Repeat(const char* i_message, int i_times)
{
    std::string l_result;
    for (int l_time = 0; l_time < i_times; ++l_time)
        l_result += i_message;
    return l_result;
}

} // namespace

class TestMD5 : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_directory;

    QString WriteFile(const QByteArray& i_bytes)
    {
        // The counter gives each call a new file name for the whole run, so files from earlier
        // rows are never overwritten.
        static int s_counter = 0;
        const QString l_path = m_directory.filePath(QString("input%1").arg(++s_counter));
        QFile l_file(l_path);
        // Returns an empty path when the file can't be opened or fully written; every caller
        // checks for that.
        if (!l_file.open(QIODevice::WriteOnly) || l_file.write(i_bytes) != i_bytes.size())
            return QString();
        return l_path;
    }

private slots:
    // Stops the run before any file test if the temporary directory could not be created.
    void initTestCase() { QVERIFY(m_directory.isValid()); }

    void rfcVectors_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // Known digests for short messages, including the empty one.
        QTest::newRow("empty") << QByteArray("") << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
        QTest::newRow("a") << QByteArray("a") << QByteArray("0cc175b9c0f1b6a831c399e269772661");
        QTest::newRow("abc") << QByteArray("abc") << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("message digest") << QByteArray("message digest")
                                        << QByteArray("f96b697d7cb7938d525a2f31aaf161d0");
        QTest::newRow("alphabet") << QByteArray("abcdefghijklmnopqrstuvwxyz")
                                  << QByteArray("c3fcd3d76192e4007dfb496cca67e13b");
        QTest::newRow("alphanumeric")
            << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
            << QByteArray("d174ab98d277d9f5a5611c2c9f419d9f");
        QTest::newRow("digits x8") << QByteArray("1234567890").repeated(8)
                                   << QByteArray("57edf4a22be3c955ac49da2e2107b67a");
    }
    void rfcVectors()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(DigestOf(input), expected.toStdString());
    }

    void paddingBoundaries_data()
    {
        QTest::addColumn<int>("length");
        // A final block of 64 bytes needs 9 of them for the 0x80 marker and the 8-byte length, so
        // 55 bytes fit in one block and 56 need another. These lengths sit on each side of that
        // edge and of whole blocks.
        for (int l_length : {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096})
            QTest::newRow(qPrintable(QString::number(l_length))) << l_length;
    }
    void paddingBoundaries()
    {
        QFETCH(int, length);
        const QByteArray l_input = Pattern(length);
        QCOMPARE(DigestOf(l_input), Reference(l_input));
        // The same length made of one repeated byte, the classic padding trap.
        const QByteArray l_same(length, 'a');
        QCOMPARE(DigestOf(l_same), Reference(l_same));
    }

    void rawDigestMatchesHex()
    {
        const QByteArray l_input = Pattern(300);
        MD5 l_context;
        l_context.update(reinterpret_cast<const unsigned char*>(l_input.constData()), 300);
        l_context.finalize();
        QCOMPARE(Raw(l_context), QCryptographicHash::hash(l_input, QCryptographicHash::Md5));
    }

    void hexDigestFormat()
    {
        // This digest holds letters and a zero high nibble ("09").
        MD5 l_context;
        const unsigned char l_input[] = {'a', 'b', 'c'};
        l_context.update(l_input, 3);
        l_context.finalize();
        char* l_text = l_context.hex_digest();
        // Exactly 32 characters followed by the terminating NUL, all of them lower-case hex
        // digits.
        QCOMPARE(std::strlen(l_text), std::size_t(32));
        QCOMPARE(l_text[32], '\0');
        for (int l_index = 0; l_index < 32; ++l_index)
        {
            const char l_character = l_text[l_index];
            QVERIFY2((l_character >= '0' && l_character <= '9') || (l_character >= 'a' && l_character <= 'f'),
                     l_text);
        }
        QCOMPARE(std::string(l_text), std::string("900150983cd24fb0d6963f7d28e17f72"));
        delete[] l_text;
    }

    void splitFeeding_data()
    {
        QTest::addColumn<QList<int>>("pieces");
        // Each list is used in a cycle: {1} feeds one byte per call, and zeros make empty update
        // calls between the real ones.
        QTest::newRow("bytes one by one") << QList<int>{1};
        QTest::newRow("empty calls between bytes") << QList<int>{0, 1, 0};
        QTest::newRow("63") << QList<int>{63};
        QTest::newRow("64") << QList<int>{64};
        QTest::newRow("65") << QList<int>{65};
        QTest::newRow("mixed") << QList<int>{0, 7, 0, 100, 57, 1, 200};
        // 96 bytes is a block and a half, and the 0 adds an empty call after each piece.
        QTest::newRow("block and a half") << QList<int>{96, 0};
        QTest::newRow("large then small") << QList<int>{1023, 1};
    }
    void splitFeeding()
    {
        QFETCH(QList<int>, pieces);
        const QByteArray l_input = Pattern(3001);
        const auto* l_bytes = reinterpret_cast<const unsigned char*>(l_input.constData());
        MD5 l_context;
        // An empty update with a null pointer, before any data, must leave the context unchanged.
        l_context.update(nullptr, 0);
        int l_offset = 0;
        for (int l_piece = 0; l_offset < l_input.size(); ++l_piece)
        {
            // Pieces repeat from the start of the list, and the last one is cut to what remains of
            // the 3001 bytes. Each row holds a non-zero piece, so the offset always moves on.
            const int l_length = qMin(pieces[l_piece % pieces.size()], int(l_input.size()) - l_offset);
            l_context.update(l_bytes + l_offset, static_cast<unsigned int>(l_length));
            l_offset += l_length;
        }
        // A zero-length update at the end of the buffer, after all the data, must also change
        // nothing.
        l_context.update(l_bytes + l_offset, 0);
        l_context.finalize();
        QCOMPARE(Hex(l_context), Reference(l_input));
    }

    void bitCountCarriesIntoHighWord()
    {
        // 513 MiB is more than 2^32 bits, so the low word of the bit count wraps.
        const QByteArray l_chunk = Pattern(1 << 20);
        const auto* l_bytes = reinterpret_cast<const unsigned char*>(l_chunk.constData());
        MD5 l_context;
        QCryptographicHash l_reference(QCryptographicHash::Md5);
        // 512 rounds are exactly 2^32 bits (512 × 2^20 × 8), so the count moves into its high word
        // during the last round.
        for (int l_round = 0; l_round < 513; ++l_round)
        {
            l_context.update(l_bytes, 1u << 20);
            l_reference.addData(l_chunk);
        }
        l_context.finalize();
        QCOMPARE(Hex(l_context), l_reference.result().toHex().toStdString());
    }

    void streamAndFileForms_data()
    {
        QTest::addColumn<int>("length");
        // Lengths include empty input and values on each side of 1024 and 2048.
        for (int l_length : {0, 1, 1023, 1024, 1025, 2048, 5000})
            QTest::newRow(qPrintable(QString::number(l_length))) << l_length;
    }
    void streamAndFileForms()
    {
        QFETCH(int, length);
        const QByteArray l_input = Pattern(length);
        const std::string l_expected = Reference(l_input);
        // Built with an explicit length, since Pattern data can hold zero bytes.
        const std::string l_text(l_input.constData(), std::size_t(l_input.size()));
        const QString l_path = WriteFile(l_input);
        QVERIFY(!l_path.isEmpty());
        const std::string l_file = l_path.toStdString();

        {
            std::istringstream l_stream(l_text);
            // The stream constructor reads and finalizes by itself, so the digest is ready without
            // a finalize call.
            MD5 l_context(l_stream);
            QCOMPARE(Hex(l_context), l_expected);
        }
        {
            std::istringstream l_stream(l_text);
            MD5 l_context;
            // update with a stream adds the stream's contents but leaves finalizing to the caller.
            l_context.update(l_stream);
            l_context.finalize();
            QCOMPARE(Hex(l_context), l_expected);
        }
        {
            // Binary mode, so that no line-end translation alters the bytes.
            std::ifstream l_stream(l_file, std::ios::binary);
            QVERIFY(l_stream.is_open());
            MD5 l_context(l_stream);
            QCOMPARE(Hex(l_context), l_expected);
        }
        {
            std::ifstream l_stream(l_file, std::ios::binary);
            MD5 l_context;
            l_context.update(l_stream);
            l_context.finalize();
            QCOMPARE(Hex(l_context), l_expected);
        }
        {
            FILE* lp_file = std::fopen(l_file.c_str(), "rb");
            QVERIFY(lp_file != nullptr);
            const int l_descriptor = fileno(lp_file);
            // The FILE constructor closes the file it reads, so the test must not call fclose; the
            // descriptor number is saved beforehand to check this.
            MD5 l_context(lp_file);
            QVERIFY(DescriptorIsClosed(l_descriptor));
            QCOMPARE(Hex(l_context), l_expected);
        }
        {
            FILE* lp_file = std::fopen(l_file.c_str(), "rb");
            QVERIFY(lp_file != nullptr);
            const int l_descriptor = fileno(lp_file);
            MD5 l_context;
            // update with a FILE closes the file too, before finalize is called.
            l_context.update(lp_file);
            QVERIFY(DescriptorIsClosed(l_descriptor));
            l_context.finalize();
            QCOMPARE(Hex(l_context), l_expected);
        }
    }

    void nullFileIsIgnored()
    {
        MD5 l_context;
        // A null FILE adds nothing, so the digest equals that of empty input.
        l_context.update(static_cast<FILE*>(nullptr));
        l_context.finalize();
        QCOMPARE(Hex(l_context), std::string("d41d8cd98f00b204e9800998ecf8427e"));
    }

    void misuseAfterFinalize_data()
    {
        QTest::addColumn<int>("misuse");
        QTest::addColumn<QByteArray>("message");
        // misuse picks the call made after finalize: 0 is an update with bytes, 1 an empty update,
        // 2 a second finalize, 3 a stream update and 4 a file update.
        QTest::newRow("update bytes") << 0 << QByteArray(kUpdateMessage);
        QTest::newRow("update no bytes") << 1 << QByteArray(kUpdateMessage);
        QTest::newRow("finalize again") << 2 << QByteArray(kFinalizeMessage);
        // Streams and files are still read whole: one message per block read.
        QTest::newRow("update stream") << 3 << QByteArray::fromStdString(Repeat(kUpdateMessage, 3));
        QTest::newRow("update file") << 4 << QByteArray::fromStdString(Repeat(kUpdateMessage, 3));
    }
    void misuseAfterFinalize()
    {
        QFETCH(int, misuse);
        QFETCH(QByteArray, message);
        const unsigned char l_input[] = {'a', 'b', 'c'};
        MD5 l_context;
        l_context.update(l_input, 3);
        l_context.finalize();

        // 2500 bytes give three update messages in both the stream form and the file form.
        const QByteArray l_more = Pattern(2500);
        const QString l_path = WriteFile(l_more);
        QVERIFY(!l_path.isEmpty());
        std::istringstream l_stream(l_more.toStdString());
        // Set only in the file case, which is also the only case that checks it.
        int l_descriptor = -1;

        std::string l_error;
        {
            // Output is captured only around the misuse, so messages from the setup above are not
            // counted.
            CapturedStandardError l_capture;
            switch (misuse)
            {
            case 0:
                l_context.update(l_input, 3);
                break;
            case 1:
                l_context.update(l_input, 0);
                break;
            case 2:
                l_context.finalize();
                break;
            case 3:
                l_context.update(l_stream);
                break;
            case 4:
            {
                FILE* lp_file = std::fopen(l_path.toLocal8Bit().constData(), "rb");
                // If this fails, the test returns here and the capture's destructor restores
                // std::cerr.
                QVERIFY(lp_file != nullptr);
                l_descriptor = fileno(lp_file);
                l_context.update(lp_file);
                break;
            }
            }
            l_error = l_capture.Text();
        }
        QCOMPARE(QByteArray::fromStdString(l_error), message);
        // None of the misuses changes the digest of abc.
        QCOMPARE(Hex(l_context), std::string("900150983cd24fb0d6963f7d28e17f72"));
        if (misuse == 3)
            QVERIFY(l_stream.eof());
        if (misuse == 4)
            QVERIFY(DescriptorIsClosed(l_descriptor));
    }

    void readingBeforeFinalize()
    {
        const unsigned char l_input[] = {'a', 'b', 'c'};
        MD5 l_context;
        l_context.update(l_input, 3);

        std::string l_error;
        std::ostringstream l_out;
        char* l_text = nullptr;
        unsigned char* l_bytes = nullptr;
        {
            CapturedStandardError l_capture;
            l_text = l_context.hex_digest();
            l_bytes = l_context.raw_digest();
            l_out << l_context;
            l_error = l_capture.Text();
        }
        // Both results are ordinary new[] allocations the caller frees with delete[].
        QVERIFY(l_text != nullptr);
        // Before finalize, hex_digest returns an empty string and raw_digest returns 16 zero
        // bytes.
        QCOMPARE(l_text[0], '\0');
        delete[] l_text;
        QVERIFY(l_bytes != nullptr);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(l_bytes), 16), QByteArray(16, '\0'));
        delete[] l_bytes;
        // Writing the context to a stream before finalize prints nothing and reports the hex
        // message, which is why that message appears twice in the expected output.
        QCOMPARE(l_out.str(), std::string());
        QCOMPARE(l_error, std::string(kHexMessage) + kRawMessage + kHexMessage);

        // The context is still open and unharmed.
        l_context.finalize();
        QCOMPARE(Hex(l_context), std::string("900150983cd24fb0d6963f7d28e17f72"));
    }

    void streamOperatorWritesHexOfACopy()
    {
        const QByteArray l_input("QuillfenQTsecret");
        MD5 l_context;
        l_context.update(reinterpret_cast<const unsigned char*>(l_input.constData()),
                         static_cast<unsigned int>(l_input.size()));
        l_context.finalize();
        std::ostringstream l_out;
        // Writing the context twice gives the same text, and the context still yields its digest
        // afterwards, so operator<< leaves it as it was.
        l_out << l_context << "|" << l_context;
        const std::string l_hex = Reference(l_input);
        QCOMPARE(l_out.str(), l_hex + "|" + l_hex);
        QCOMPARE(Hex(l_context), l_hex);
    }
};

QTEST_APPLESS_MAIN(TestMD5)
#include "tst_md5.moc"
