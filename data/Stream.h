#pragma once

// The byte encoding that every protocol of the client shares: integers are
// little-endian and unaligned, a text is a 32-bit byte count and its bytes, a
// container is a 32-bit element count and its elements (a map entry is its key and
// then its value), a record encodes itself.

#include <cstddef>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

class InputStream;
class OutputStream;

// A record that reads itself from a stream. No virtual destructor: records are
// never owned through these interfaces, and the protected destructor keeps it so.
class StreamReadable
{
public:
    virtual bool Read(InputStream& i_stream) = 0;

protected:
    ~StreamReadable() = default;
};

class StreamWritable
{
public:
    virtual bool Write(OutputStream& i_stream) const = 0;

protected:
    ~StreamWritable() = default;
};

class Persistent : public StreamReadable, public StreamWritable
{
protected:
    ~Persistent() = default;
};

class InputStream
{
public:
    // Texts and containers announced longer than this are refused before anything
    // is allocated for them: the other side of every protocol is untrusted.
    static constexpr unsigned int MAXIMUM_LENGTH = 0x20000;

    virtual ~InputStream();

    // Copies exactly i_bufferLength bytes into o_buffer, or fails and consumes nothing.
    virtual bool ReadBuffer(void* o_buffer, unsigned long i_bufferLength) = 0;

    // Each Read returns false when the value could not be read whole; what was
    // consumed before the failure stays consumed.
    bool Read(bool& o_value);               // 1 byte, any non-zero byte is true
    bool Read(unsigned char& o_value);      // 1 raw byte (message codes, markers)
    bool Read(int& o_value);                // 4 bytes
    bool Read(unsigned int& o_value);       // 4 bytes
    bool Read(long long& o_value);          // 8 bytes
    bool Read(unsigned long long& o_value); // 8 bytes

    // A text is cut at its first NUL byte, but all of its bytes are consumed. When
    // the text bytes are missing, the target keeps its old value.
    bool Read(std::string& o_value);

    bool Read(StreamReadable& o_record)
    {
        return o_record.Read(*this);
    }

    // Containers are emptied first and keep the elements read before a failure.
    // Each element is read into a fresh value, so that an element that reads
    // nothing (a record with an empty marker) never repeats the one before it.
    template <typename T>
    bool Read(std::list<T>& o_list)
    {
        return ReadElements<T>(o_list, [&o_list](T&& i_element) { o_list.push_back(std::move(i_element)); });
    }

    // A repeated element is kept once: the first one read stays. A sound sender
    // writes a set in order, so each element is tried at the end first.
    template <typename T>
    bool Read(std::set<T>& o_set)
    {
        return ReadElements<T>(o_set, [&o_set](T&& i_element) { o_set.insert(o_set.end(), std::move(i_element)); });
    }

    // A repeated key keeps the value read last; an entry is stored only when both
    // its key and its value were read.
    template <typename K, typename V>
    bool Read(std::map<K, V>& o_map)
    {
        return ReadElements<std::pair<K, V>>(
            o_map, [&o_map](std::pair<K, V>&& i_entry) { o_map.insert_or_assign(std::move(i_entry.first), std::move(i_entry.second)); });
    }

    template <typename A, typename B>
    bool Read(std::pair<A, B>& o_pair)
    {
        return Read(o_pair.first) && Read(o_pair.second);
    }

protected:
    InputStream() = default;
    InputStream(const InputStream&) = default;
    InputStream& operator=(const InputStream&) = default;

private:
    // A 32-bit length or count, refused above MAXIMUM_LENGTH after its 4 bytes.
    bool ReadLength(unsigned int& o_length);

    template <typename T, typename Container, typename Add>
    bool ReadElements(Container& o_container, Add i_add)
    {
        o_container.clear();
        unsigned int l_count = 0;
        if (!ReadLength(l_count))
            return false;
        for (unsigned int l_index = 0; l_index < l_count; ++l_index)
        {
            T l_element{};
            if (!Read(l_element))
                return false;
            i_add(std::move(l_element));
        }
        return true;
    }
};

class OutputStream
{
public:
    virtual ~OutputStream();

    virtual bool WriteBuffer(const void* ip_buffer, unsigned long i_bufferLength) = 0;

    bool Write(bool i_value);               // 1 byte, 0 or 1
    bool Write(unsigned char i_value);      // 1 raw byte
    bool Write(int i_value);                // 4 bytes
    bool Write(unsigned int i_value);       // 4 bytes
    bool Write(long long i_value);          // 8 bytes
    bool Write(unsigned long long i_value); // 8 bytes
    bool Write(const std::string& i_value); // every byte, embedded NULs included
    bool Write(const char* ip_value);       // as a text; a null pointer is the empty text

    // The wire has no field of these widths. Writing one by accident would pick a
    // neighbouring width silently (size_t and long are 8 bytes here, 4 on other
    // platforms; a char or short would become 4 bytes, a pointer a bool), so they do
    // not compile: convert to the width the message defines.
    bool Write(char) = delete;
    bool Write(signed char) = delete;
    bool Write(short) = delete;
    bool Write(unsigned short) = delete;
    bool Write(long) = delete;
    bool Write(unsigned long) = delete;
    bool Write(float) = delete;
    bool Write(double) = delete;
    template <typename T>
    bool Write(const T*) = delete;

    bool Write(const StreamWritable& i_record)
    {
        return i_record.Write(*this);
    }

    // A container write stops at the first element that cannot be written; a map
    // entry is its key, then its value.
    template <typename T>
    bool Write(const std::list<T>& i_list)
    {
        return WriteElements(i_list);
    }

    template <typename T>
    bool Write(const std::set<T>& i_set)
    {
        return WriteElements(i_set);
    }

    template <typename K, typename V>
    bool Write(const std::map<K, V>& i_map)
    {
        return WriteElements(i_map);
    }

    template <typename A, typename B>
    bool Write(const std::pair<A, B>& i_pair)
    {
        return Write(i_pair.first) && Write(i_pair.second);
    }

protected:
    OutputStream() = default;
    OutputStream(const OutputStream&) = default;
    OutputStream& operator=(const OutputStream&) = default;

private:
    // A count that does not fit the 32-bit field is refused rather than cut.
    bool WriteLength(std::size_t i_length);
    bool WriteBytes(const char* ip_bytes, std::size_t i_length);

    template <typename Container>
    bool WriteElements(const Container& i_container)
    {
        if (!WriteLength(i_container.size()))
            return false;
        for (const auto& l_element : i_container)
            if (!Write(l_element))
                return false;
        return true;
    }
};
