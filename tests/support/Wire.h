#pragma once

// A small, self-contained encoder and decoder for the byte layouts that the client
// puts on the wire: little-endian integers, strings as a uint32 byte count followed by
// the bytes, and frames of a uint32 body length followed by the body. Tests use it to
// build what a server or a peer would send and to take apart what the client sent,
// without going through the client's own stream code (a test should not trust the
// code it checks to also write its expectations).

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// Builds a byte sequence. Every call appends and returns the writer, so a message
// reads as one expression:
//   QByteArray l_body = WireWriter().UInt32(13).String("room").String("hello").Bytes();
class WireWriter
{
public:
    WireWriter& UInt8(quint8 i_value);
    WireWriter& UInt32(quint32 i_value);
    WireWriter& Int32(qint32 i_value);
    WireWriter& Int64(qint64 i_value);
    // uint32 byte count, then the bytes (no terminator). Embedded NULs are kept.
    WireWriter& String(const QByteArray& i_text);
    // A list of strings / of int32: uint32 count, then the elements.
    WireWriter& StringList(const QList<QByteArray>& i_texts);
    WireWriter& Int32List(const QList<qint32>& i_values);
    // A user's statistics as the server sends them (20 bytes): average speed,
    // download count, shared files, shared folders.
    WireWriter& Stats(qint32 i_speed, qint64 i_downloads, qint32 i_files, qint32 i_folders);
    // Bytes as they are, with no count in front.
    WireWriter& Raw(const QByteArray& i_bytes);

    const QByteArray& Bytes() const { return m_bytes; }
    qsizetype Size() const { return m_bytes.size(); }

private:
    QByteArray m_bytes;
};

// Reads a byte sequence front to back. Each read returns false when too few bytes are
// left; a failed read consumes nothing, so the caller can tell exactly where a body
// ended. The reader keeps its own copy of the bytes (cheap: QByteArray is shared).
class WireReader
{
public:
    explicit WireReader(const QByteArray& i_bytes = {});

    bool UInt8(quint8& o_value);
    bool UInt32(quint32& o_value);
    bool Int32(qint32& o_value);
    bool Int64(qint64& o_value);
    // Fails (consuming nothing) when the count or the bytes it announces are missing;
    // never allocates more than the bytes actually present.
    bool String(QByteArray& o_text);
    bool Raw(qsizetype i_count, QByteArray& o_bytes);

    // Value-returning forms for terse test code: 0 / empty on failure, with Ok()
    // turning false for good after the first failed read.
    quint32 UInt32() { quint32 l_v = 0; Note(UInt32(l_v)); return l_v; }
    qint32 Int32() { qint32 l_v = 0; Note(Int32(l_v)); return l_v; }
    qint64 Int64() { qint64 l_v = 0; Note(Int64(l_v)); return l_v; }
    quint8 UInt8() { quint8 l_v = 0; Note(UInt8(l_v)); return l_v; }
    QByteArray String() { QByteArray l_v; Note(String(l_v)); return l_v; }
    bool Ok() const { return m_ok; }

    qsizetype Remaining() const { return m_bytes.size() - m_position; }
    bool AtEnd() const { return Remaining() == 0; }
    qsizetype Position() const { return m_position; }
    QByteArray Rest() const { return m_bytes.mid(m_position); }

private:
    void Note(bool i_ok) { m_ok = m_ok && i_ok; }
    bool Take(void* o_target, qsizetype i_count);

    QByteArray m_bytes;
    qsizetype m_position = 0;
    bool m_ok = true;
};

// uint32 little-endian body length, then the body.
QByteArray MakeFrame(const QByteArray& i_body);
// A frame whose body is the uint32 code followed by i_payload.
QByteArray MakeFrame(quint32 i_code, const QByteArray& i_payload);

// One frame as received. body is the whole frame body; it normally starts with the
// uint32 message code, which is split off into code. A body shorter than 4 bytes
// has no code (hasCode false, code 0) and is recorded all the same.
struct WireFrame
{
    int session = 0; // the receiving session of a ServerDouble; 0 elsewhere
    quint32 code = 0;
    bool hasCode = false;
    QByteArray body;

    // The bytes after the code.
    QByteArray Payload() const { return hasCode ? body.mid(4) : QByteArray(); }
    // A reader positioned after the code.
    WireReader Reader() const { return WireReader(Payload()); }
};

// Reassembles frames from a byte stream that arrives in arbitrary pieces. The
// buffer grows only with bytes that actually arrived, whatever length a frame
// announces, so a bogus length costs no memory up front.
class FrameAssembler
{
public:
    void Append(const QByteArray& i_bytes);
    // Takes the next complete frame, if any.
    bool Next(WireFrame& o_frame);
    // Bytes received that do not yet form a complete frame.
    qsizetype Pending() const { return m_buffer.size() - m_offset; }
    void Clear();

private:
    QByteArray m_buffer;
    qsizetype m_offset = 0;
};
