/*
 * Encodes little-endian integers and length-prefixed strings into byte arrays, reads them back,
 * and splits a byte stream into length-prefixed frames. WireWriter appends to its bytes and
 * returns itself, so calls chain. WireReader consumes from a moving position, and a read that
 * finds too few bytes returns false with the position where it was. MakeFrame prefixes a body with
 * its 4-byte length, optionally after a 4-byte code. FrameAssembler buffers appended bytes, and
 * Next hands out only whole frames, taking the code from the body's first four bytes.
 */
#include "Wire.h"

#include <cstring>
#include <type_traits>

namespace
{
    template <typename T>
    void AppendLittleEndian(QByteArray& io_bytes, T i_value)
    {
        using U = std::make_unsigned_t<T>;
        // Shifting an unsigned copy keeps a negative value's sign bits from spreading on the right
        // shift; Int32(-2) appends FE FF FF FF.
        U l_value = static_cast<U>(i_value);
        for (size_t l_i = 0; l_i < sizeof(T); ++l_i)
            io_bytes.append(static_cast<char>((l_value >> (8 * l_i)) & 0xFF));
    }

    template <typename T>
    T FromLittleEndian(const unsigned char* ip_bytes)
    {
        using U = std::make_unsigned_t<T>;
        U l_value = 0;
        for (size_t l_i = 0; l_i < sizeof(T); ++l_i)
            l_value |= static_cast<U>(ip_bytes[l_i]) << (8 * l_i);
        return static_cast<T>(l_value);
    }
}

WireWriter& WireWriter::UInt8(quint8 i_value)
{
    m_bytes.append(static_cast<char>(i_value));
    return *this;
}

WireWriter& WireWriter::UInt32(quint32 i_value)
{
    AppendLittleEndian(m_bytes, i_value);
    return *this;
}

WireWriter& WireWriter::Int32(qint32 i_value)
{
    AppendLittleEndian(m_bytes, i_value);
    return *this;
}

WireWriter& WireWriter::Int64(qint64 i_value)
{
    AppendLittleEndian(m_bytes, i_value);
    return *this;
}

WireWriter& WireWriter::Stats(qint32 i_speed, qint64 i_downloads, qint32 i_files, qint32 i_folders)
{
    return Int32(i_speed).Int64(i_downloads).Int32(i_files).Int32(i_folders);
}

WireWriter& WireWriter::String(const QByteArray& i_text)
{
    // The prefix counts bytes, not characters: "ab" is written as 02 00 00 00 61 62.
    UInt32(static_cast<quint32>(i_text.size()));
    m_bytes.append(i_text);
    return *this;
}

WireWriter& WireWriter::StringList(const QList<QByteArray>& i_texts)
{
    // A count of entries comes first, then each string with its own length prefix.
    UInt32(static_cast<quint32>(i_texts.size()));
    for (const QByteArray& l_text : i_texts)
        String(l_text);
    return *this;
}

WireWriter& WireWriter::Int32List(const QList<qint32>& i_values)
{
    UInt32(static_cast<quint32>(i_values.size()));
    for (qint32 l_value : i_values)
        Int32(l_value);
    return *this;
}

WireWriter& WireWriter::Raw(const QByteArray& i_bytes)
{
    m_bytes.append(i_bytes);
    return *this;
}

WireReader::WireReader(const QByteArray& i_bytes)
    : m_bytes(i_bytes)
{
}

bool WireReader::Take(void* o_target, qsizetype i_count)
{
    if (i_count < 0 || Remaining() < i_count)
        return false;
    std::memcpy(o_target, m_bytes.constData() + m_position, static_cast<size_t>(i_count));
    m_position += i_count;
    return true;
}

bool WireReader::UInt8(quint8& o_value)
{
    return Take(&o_value, 1);
}

bool WireReader::UInt32(quint32& o_value)
{
    unsigned char l_bytes[4];
    if (!Take(l_bytes, 4))
        return false;
    o_value = FromLittleEndian<quint32>(l_bytes);
    return true;
}

bool WireReader::Int32(qint32& o_value)
{
    unsigned char l_bytes[4];
    if (!Take(l_bytes, 4))
        return false;
    o_value = FromLittleEndian<qint32>(l_bytes);
    return true;
}

bool WireReader::Int64(qint64& o_value)
{
    unsigned char l_bytes[8];
    if (!Take(l_bytes, 8))
        return false;
    o_value = FromLittleEndian<qint64>(l_bytes);
    return true;
}

bool WireReader::String(QByteArray& o_text)
{
    qsizetype l_start = m_position;
    quint32 l_length = 0;
    if (!UInt32(l_length))
        return false;
    // The comparison is done in 64 bits so a huge length cannot wrap. On failure the four length
    // bytes are given back, leaving the reader as it was before the call.
    if (static_cast<quint64>(l_length) > static_cast<quint64>(Remaining()))
    {
        m_position = l_start;
        return false;
    }
    o_text = m_bytes.mid(m_position, l_length);
    m_position += l_length;
    return true;
}

bool WireReader::Raw(qsizetype i_count, QByteArray& o_bytes)
{
    if (i_count < 0 || Remaining() < i_count)
        return false;
    o_bytes = m_bytes.mid(m_position, i_count);
    m_position += i_count;
    return true;
}

QByteArray MakeFrame(const QByteArray& i_body)
{
    // When called from the coded overload, the length covers the code too: code 41 with a 5-byte
    // payload gives a length of 9.
    return WireWriter().UInt32(static_cast<quint32>(i_body.size())).Raw(i_body).Bytes();
}

QByteArray MakeFrame(quint32 i_code, const QByteArray& i_payload)
{
    return MakeFrame(WireWriter().UInt32(i_code).Raw(i_payload).Bytes());
}

void FrameAssembler::Append(const QByteArray& i_bytes)
{
    // Drop what earlier frames consumed before growing, so a long-lived stream of
    // small frames does not keep its whole history.
    if (m_offset > 0 && m_offset >= m_buffer.size() / 2)
    {
        // For example, with 60 of 100 buffered bytes consumed, 60 ≥ 50, so those 60 bytes are
        // dropped.
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(i_bytes);
}

bool FrameAssembler::Next(WireFrame& o_frame)
{
    if (Pending() < 4)
        return false;
    quint32 l_length = FromLittleEndian<quint32>(
        reinterpret_cast<const unsigned char*>(m_buffer.constData() + m_offset));
    // A body not yet fully received leaves the offset untouched, so a later Append can complete it
    // and Next can retry.
    if (static_cast<quint64>(l_length) > static_cast<quint64>(Pending() - 4))
        return false;
    o_frame = WireFrame();
    o_frame.body = m_buffer.mid(m_offset + 4, l_length);
    m_offset += 4 + static_cast<qsizetype>(l_length);
    // A body shorter than four bytes keeps hasCode false and the default code.
    if (o_frame.body.size() >= 4)
    {
        o_frame.hasCode = true;
        o_frame.code = FromLittleEndian<quint32>(
            reinterpret_cast<const unsigned char*>(o_frame.body.constData()));
    }
    // Once every buffered byte is consumed, the buffer starts over empty.
    if (m_offset == m_buffer.size())
    {
        m_buffer.clear();
        m_offset = 0;
    }
    return true;
}

void FrameAssembler::Clear()
{
    m_buffer.clear();
    m_offset = 0;
}
