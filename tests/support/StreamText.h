/*
 * Provides little-endian byte builders that compose into texts, FileInfo records, folders and
 * whole share-list bodies, plus two bridges between QByteArray and MemStream. It also has Render
 * overloads that turn decoded values into short text, and two QTest table shapes built on them. In
 * the encoding table each row holds an EncodingCase made by Encoding and its expected bytes. In
 * the decode table each row holds a Decoder made by Into. A test's _data function calls the
 * matching Add*Columns and adds rows, and the test function then calls the matching Check*Row.
 */
#pragma once

// Test helpers for the byte encoding: build expected wire bytes, move bytes in and
// out of a MemStream, and render decoded values as short text for table-driven
// comparisons. Header-only, so only tests that link the data library include it.

#include "data/FileInfo.h"
#include "data/MemStream.h"
#include "data/UserStats.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QtTest>

#include <functional>
#include <string>

namespace StreamText
{
    // ---- wire bytes -----------------------------------------------------------

    inline QByteArray U8(unsigned char i_value)
    {
        return QByteArray(1, static_cast<char>(i_value));
    }

    // Least significant byte first, so 0x01020304 becomes 04 03 02 01.
    inline QByteArray U32(quint32 i_value)
    {
        QByteArray l_bytes;
        for (int l_index = 0; l_index < 4; ++l_index)
            l_bytes.append(static_cast<char>((i_value >> (8 * l_index)) & 0xFF));
        return l_bytes;
    }

    // Reuses U32 on the same bit pattern, so -1 becomes ff ff ff ff.
    inline QByteArray I32(qint32 i_value)
    {
        return U32(static_cast<quint32>(i_value));
    }

    // Casts to unsigned before shifting so negative values shift without sign extension; -2
    // becomes fe followed by seven ff bytes.
    inline QByteArray I64(qint64 i_value)
    {
        QByteArray l_bytes;
        for (int l_index = 0; l_index < 8; ++l_index)
            l_bytes.append(static_cast<char>((static_cast<quint64>(i_value) >> (8 * l_index)) & 0xFF));
        return l_bytes;
    }

    // A text as the wire carries it: 4-byte length, then the bytes.
    inline QByteArray Str(const QByteArray& i_text)
    {
        // Length counts bytes, not characters: "ab" becomes 02 00 00 00 61 62, and an empty text
        // is four zero bytes.
        return U32(static_cast<quint32>(i_text.size())) + i_text;
    }

    // A FileInfo record with marker 1 and the given extension and pairs.
    inline QByteArray Record(const QByteArray& i_name, qint64 i_size, const QByteArray& i_extension = QByteArray(),
                             const QList<QPair<quint32, quint32>>& i_pairs = {})
    {
        // Field order is marker byte, name, size, extension, pair count, then each pair as first
        // then second.
        QByteArray l_bytes = U8(1) + Str(i_name) + I64(i_size) + Str(i_extension) + U32(i_pairs.size());
        for (const auto& l_pair : i_pairs)
            l_bytes += U32(l_pair.first) + U32(l_pair.second);
        return l_bytes;
    }

    // One folder of a share list as the wire carries it: its name, then its records.
    inline QByteArray Folder(const QByteArray& i_name, const QList<QByteArray>& i_records = {})
    {
        QByteArray l_bytes = Str(i_name) + U32(quint32(i_records.size()));
        for (const QByteArray& l_record : i_records)
            l_bytes += l_record;
        return l_bytes;
    }

    // The plain (uncompressed) body of a share list with these folders.
    inline QByteArray ShareList(const QList<QByteArray>& i_folders)
    {
        // The folder count comes first, and a four-byte zero follows the last folder.
        QByteArray l_plain = U32(quint32(i_folders.size()));
        for (const QByteArray& l_folder : i_folders)
            l_plain += l_folder;
        return l_plain + U32(0);
    }

    inline QByteArray WrittenBytes(const MemStream& i_stream)
    {
        // Takes only the bytes up to the write index, not the whole buffer, so unused capacity
        // never reaches a comparison.
        return QByteArray(i_stream.GetBuffer(), static_cast<qsizetype>(i_stream.GetWriteIndex()));
    }

    inline MemStream StreamOf(const QByteArray& i_bytes)
    {
        MemStream l_stream;
        // Reads on the returned stream then consume these bytes from the start, which is what the
        // pending-length checks below count down.
        l_stream.WriteBuffer(i_bytes.constData(), static_cast<unsigned long>(i_bytes.size()));
        return l_stream;
    }

    // ---- records ----------------------------------------------------------------

    inline FileInfo File(const std::string& i_name, long long i_size, const std::string& i_extension = std::string(),
                         std::list<std::pair<int, int>> i_pairs = {})
    {
        // Fields not set here keep whatever FileInfo's defaults are.
        FileInfo l_file;
        l_file.m_name = i_name;
        l_file.m_fileSize = i_size;
        l_file.m_attributeMap.m_extension = i_extension;
        l_file.m_attributeMap.m_map = std::move(i_pairs);
        return l_file;
    }

    // ---- rendering --------------------------------------------------------------

    std::string Render(bool i_value);
    std::string Render(unsigned char i_value);
    std::string Render(int i_value);
    std::string Render(unsigned int i_value);
    std::string Render(long long i_value);
    std::string Render(unsigned long long i_value);
    std::string Render(const std::string& i_value);
    std::string Render(const AttributeMap& i_value);
    std::string Render(const FileInfo& i_value);
    std::string Render(const UserStats& i_value);
    std::string Render(const SharedFolderInfo& i_value);
    template <typename A, typename B>
    std::string Render(const std::pair<A, B>& i_value);
    template <typename T>
    std::string Render(const std::list<T>& i_value);
    template <typename T>
    std::string Render(const std::set<T>& i_value);
    template <typename K, typename V>
    std::string Render(const std::map<K, V>& i_value);

    inline std::string Render(bool i_value)
    {
        return i_value ? "true" : "false";
    }

    // Prints the number, not the character, so byte 65 renders as 65.
    inline std::string Render(unsigned char i_value)
    {
        return std::to_string(i_value);
    }

    inline std::string Render(int i_value)
    {
        return std::to_string(i_value);
    }

    inline std::string Render(unsigned int i_value)
    {
        return std::to_string(i_value);
    }

    inline std::string Render(long long i_value)
    {
        return std::to_string(i_value);
    }

    inline std::string Render(unsigned long long i_value)
    {
        return std::to_string(i_value);
    }

    // Quoted, with bytes outside printable ASCII as \xNN; long texts by length only.
    inline std::string Render(const std::string& i_value)
    {
        // Anything over 40 bytes collapses to its length, e.g. a 41-byte value renders as <41
        // bytes>, which keeps failure messages short.
        if (i_value.size() > 40)
            return "<" + std::to_string(i_value.size()) + " bytes>";
        std::string l_text = "\"";
        for (unsigned char l_byte : i_value)
        {
            // Backslash is escaped too, so a literal backslash in the value can't be mistaken for
            // the start of an escape.
            if (l_byte >= 0x20 && l_byte < 0x7F && l_byte != '\\')
            {
                l_text += static_cast<char>(l_byte);
            }
            else
            {
                // High nibble first, then low: byte 0x0a renders as \x0a.
                static const char s_hex[] = "0123456789abcdef";
                l_text += "\\x";
                l_text += s_hex[l_byte >> 4];
                l_text += s_hex[l_byte & 0xF];
            }
        }
        return l_text + "\"";
    }

    inline std::string Render(const AttributeMap& i_value)
    {
        // Extension and map are joined with no separator, e.g. "mp3"[(1, 128)].
        return Render(i_value.m_extension) + Render(i_value.m_map);
    }

    inline std::string Render(const FileInfo& i_value)
    {
        return Render(i_value.m_name) + "/" + Render(i_value.m_fileSize) + "/" + Render(i_value.m_attributeMap);
    }

    inline std::string Render(const UserStats& i_value)
    {
        return Render(i_value.m_averageDownloadSpeed) + "," + Render(i_value.m_downloadNumber) + ","
            + Render(i_value.m_sharedFilesNumber) + "," + Render(i_value.m_sharedFoldersNumber);
    }

    inline std::string Render(const SharedFolderInfo& i_value)
    {
        return Render(i_value.m_fileSet);
    }

    template <typename A, typename B>
    std::string Render(const std::pair<A, B>& i_value)
    {
        return "(" + Render(i_value.first) + ", " + Render(i_value.second) + ")";
    }

    // The first flag keeps a separator off the front; an empty container renders as just the
    // brackets, such as [].
    template <typename Container>
    std::string RenderElements(const Container& i_value, const char* ip_open, const char* ip_close)
    {
        std::string l_text = ip_open;
        bool l_first = true;
        for (const auto& l_element : i_value)
        {
            if (!l_first)
                l_text += ", ";
            l_first = false;
            l_text += Render(l_element);
        }
        return l_text + ip_close;
    }

    template <typename T>
    std::string Render(const std::list<T>& i_value)
    {
        return RenderElements(i_value, "[", "]");
    }

    template <typename T>
    std::string Render(const std::set<T>& i_value)
    {
        return RenderElements(i_value, "{", "}");
    }

    template <typename K, typename V>
    std::string Render(const std::map<K, V>& i_value)
    {
        // Same pattern as RenderElements, but each entry shows as key: value.
        std::string l_text = "{";
        bool l_first = true;
        for (const auto& l_entry : i_value)
        {
            if (!l_first)
                l_text += ", ";
            l_first = false;
            l_text += Render(l_entry.first) + ": " + Render(l_entry.second);
        }
        return l_text + "}";
    }

    // ---- table columns ------------------------------------------------------------

    // Writes a value and reads the expected bytes back into a fresh value.
    struct EncodingCase
    {
        std::function<bool(OutputStream&)> write;
        std::function<bool(InputStream&, std::string&)> readBack; // false when not the expected value
    };

    template <typename T>
    EncodingCase Encoding(const T& i_written, const T& i_read)
    {
        EncodingCase l_case;
        // Values are captured by copy so the case stays valid after the row data that built it is
        // gone.
        l_case.write = [i_written](OutputStream& i_stream) { return i_stream.Write(i_written); };
        l_case.readBack = [i_read](InputStream& i_stream, std::string& o_text) {
            // Reading into a value-initialised T and rendering it even when the read fails gives
            // CheckEncodingRow text for its failure message.
            T l_value{};
            bool l_ok = i_stream.Read(l_value);
            o_text = Render(l_value);
            return l_ok && l_value == i_read;
        };
        return l_case;
    }

    template <typename T>
    EncodingCase Encoding(const T& i_value)
    {
        return Encoding(i_value, i_value);
    }

    // Reads into a value that starts as i_initial and renders what it ends as.
    typedef std::function<bool(InputStream&, std::string&)> Decoder;

    template <typename T>
    Decoder Into(const T& i_initial)
    {
        // Starting from i_initial lets a row show what a failed or partial read leaves in the
        // value. Only read success is returned, so the value itself is checked through the result
        // column.
        return [i_initial](InputStream& i_stream, std::string& o_text) {
            T l_value = i_initial;
            bool l_ok = i_stream.Read(l_value);
            o_text = Render(l_value);
            return l_ok;
        };
    }
}

// Registers both types so QTest columns can carry them.
Q_DECLARE_METATYPE(StreamText::EncodingCase)
Q_DECLARE_METATYPE(StreamText::Decoder)

namespace StreamText
{
    // The columns of an encoding table: the value and the bytes it is written as.
    inline void AddEncodingColumns()
    {
        // These column names must match the QFETCH names in CheckEncodingRow.
        QTest::addColumn<EncodingCase>("value");
        QTest::addColumn<QByteArray>("bytes");
    }

    // The value writes exactly the bytes, and the bytes read back as the value.
    inline void CheckEncodingRow()
    {
        QFETCH(EncodingCase, value);
        QFETCH(QByteArray, bytes);

        MemStream l_out;
        QVERIFY(value.write(l_out));
        // Comparing as hex makes a mismatch print readable bytes.
        QCOMPARE(WrittenBytes(l_out).toHex(), bytes.toHex());

        // Reads from a fresh stream of the expected bytes rather than the written ones, so
        // decoding is checked even when writing is wrong.
        MemStream l_in = StreamOf(bytes);
        std::string l_text;
        QVERIFY2(value.readBack(l_in, l_text), l_text.c_str());
        // Zero pending bytes proves the reader consumed exactly the encoding, no more and no less.
        QCOMPARE(l_in.GetPendingReadLength(), 0L);
    }

    // The columns of a decode table: the input bytes, the decoder, whether it
    // succeeds, the decoded value as text and how many bytes stay unread.
    inline void AddDecodeColumns()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<Decoder>("decoder");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("remaining");
    }

    inline void CheckDecodeRow()
    {
        QFETCH(QByteArray, input);
        QFETCH(Decoder, decoder);
        QFETCH(bool, ok);
        QFETCH(QString, result);
        QFETCH(int, remaining);

        MemStream l_stream = StreamOf(input);
        std::string l_text;
        // The text and the remaining count are checked even when the decode is expected to fail,
        // pinning down what a failure leaves behind.
        QCOMPARE(decoder(l_stream, l_text), ok);
        QCOMPARE(QString::fromStdString(l_text), result);
        QCOMPARE(l_stream.GetPendingReadLength(), long(remaining));
    }
}
