/*
 * Builds the primitive reads and writes of the shared encoding on ReadBuffer and WriteBuffer,
 * which each concrete stream supplies. Integers go through byte-wise little-endian helpers, and
 * signed values reuse their unsigned forms by cast. Texts and containers share one length path
 * that refuses oversize counts in both directions.
 */
#include "data/Stream.h"

#include <cstdint>

namespace
{
    // Little-endian by construction, whatever the host's byte order.
    template <typename U>
    void StoreLittleEndian(U i_value, unsigned char* o_bytes)
    {
        // Each byte is the value shifted right by eight bits per index, so 0x12345678 is stored as
        // 78 56 34 12.
        for (std::size_t l_index = 0; l_index < sizeof(U); ++l_index)
            o_bytes[l_index] = static_cast<unsigned char>(i_value >> (8 * l_index));
    }

    template <typename U>
    U LoadLittleEndian(const unsigned char* ip_bytes)
    {
        U l_value = 0;
        for (std::size_t l_index = 0; l_index < sizeof(U); ++l_index)
            l_value |= static_cast<U>(ip_bytes[l_index]) << (8 * l_index);
        return l_value;
    }
}

InputStream::~InputStream() = default;

bool InputStream::Read(bool& o_value)
{
    unsigned char l_byte = 0;
    if (!ReadBuffer(&l_byte, 1))
        return false;
    o_value = l_byte != 0;
    return true;
}

bool InputStream::Read(unsigned char& o_value)
{
    return ReadBuffer(&o_value, 1);
}

bool InputStream::Read(int& o_value)
{
    unsigned int l_value = 0;
    if (!Read(l_value))
        return false;
    // The bits are kept as they are: the bytes FF FF FF FF read as -1.
    o_value = static_cast<int>(l_value);
    return true;
}

bool InputStream::Read(unsigned int& o_value)
{
    unsigned char l_bytes[4];
    if (!ReadBuffer(l_bytes, sizeof l_bytes))
        return false;
    o_value = LoadLittleEndian<std::uint32_t>(l_bytes);
    return true;
}

bool InputStream::Read(long long& o_value)
{
    unsigned long long l_value = 0;
    if (!Read(l_value))
        return false;
    o_value = static_cast<long long>(l_value);
    return true;
}

bool InputStream::Read(unsigned long long& o_value)
{
    unsigned char l_bytes[8];
    if (!ReadBuffer(l_bytes, sizeof l_bytes))
        return false;
    o_value = LoadLittleEndian<std::uint64_t>(l_bytes);
    return true;
}

bool InputStream::Read(std::string& o_value)
{
    unsigned int l_length = 0;
    if (!ReadLength(l_length))
        return false;
    // The text is sized only after ReadLength has capped the count at MAXIMUM_LENGTH, so a header
    // that claims 4 GB allocates nothing.
    std::string l_text(l_length, '\0');
    if (l_length > 0 && !ReadBuffer(l_text.data(), l_length))
        return false;
    // The cut comes after all the bytes are consumed: "ab\0cd" of length 5 reads as "ab", and the
    // stream moves past the d.
    std::string::size_type l_nul = l_text.find('\0');
    if (l_nul != std::string::npos)
        l_text.resize(l_nul);
    o_value.swap(l_text);
    return true;
}

bool InputStream::ReadLength(unsigned int& o_length)
{
    unsigned int l_length = 0;
    if (!Read(l_length) || l_length > MAXIMUM_LENGTH)
        return false;
    o_length = l_length;
    return true;
}

OutputStream::~OutputStream() = default;

bool OutputStream::Write(bool i_value)
{
    unsigned char l_byte = i_value ? 1 : 0;
    return WriteBuffer(&l_byte, 1);
}

bool OutputStream::Write(unsigned char i_value)
{
    return WriteBuffer(&i_value, 1);
}

bool OutputStream::Write(int i_value)
{
    // The cast to unsigned sends -1 as FF FF FF FF, which Read(int) turns back into -1.
    return Write(static_cast<unsigned int>(i_value));
}

bool OutputStream::Write(unsigned int i_value)
{
    unsigned char l_bytes[4];
    StoreLittleEndian<std::uint32_t>(i_value, l_bytes);
    return WriteBuffer(l_bytes, sizeof l_bytes);
}

bool OutputStream::Write(long long i_value)
{
    return Write(static_cast<unsigned long long>(i_value));
}

bool OutputStream::Write(unsigned long long i_value)
{
    unsigned char l_bytes[8];
    StoreLittleEndian<std::uint64_t>(i_value, l_bytes);
    return WriteBuffer(l_bytes, sizeof l_bytes);
}

bool OutputStream::Write(const std::string& i_value)
{
    return WriteBytes(i_value.data(), i_value.size());
}

bool OutputStream::Write(const char* ip_value)
{
    // A null pointer writes a 4-byte zero length and no bytes, the same as an empty string.
    if (ip_value == nullptr)
        return WriteBytes("", 0);
    return WriteBytes(ip_value, std::char_traits<char>::length(ip_value));
}

bool OutputStream::WriteLength(std::size_t i_length)
{
    // A length above 0xFFFFFFFF fails before any byte is written, so no partial text reaches the
    // stream.
    if (i_length > 0xFFFFFFFFu)
        return false;
    return Write(static_cast<unsigned int>(i_length));
}

bool OutputStream::WriteBytes(const char* ip_bytes, std::size_t i_length)
{
    if (!WriteLength(i_length))
        return false;
    // An empty text is only its length, and WriteBuffer is never called with zero bytes.
    return i_length == 0 || WriteBuffer(ip_bytes, i_length);
}
