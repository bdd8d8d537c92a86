#pragma once

// zlib's own compress and inflate, independent of the client's code, for
// tests that build or check compressed messages as any other sender would.
// Header-only; every library that uses it already links zlib.

#include <QByteArray>
#include <QtGlobal>

#include <zlib.h>

#include <cstddef>

// i_plain compressed by zlib at i_level; aborts the test program if zlib refuses.
inline QByteArray Deflate(const QByteArray& i_plain, int i_level = 9)
{
    uLongf l_length = compressBound(static_cast<uLong>(i_plain.size()));
    QByteArray l_out(static_cast<qsizetype>(l_length), '\0');
    int l_result = compress2(reinterpret_cast<Bytef*>(l_out.data()), &l_length,
                             reinterpret_cast<const Bytef*>(i_plain.constData()), static_cast<uLong>(i_plain.size()), i_level);
    if (l_result != Z_OK)
        qFatal("compress2 failed");
    l_out.truncate(static_cast<qsizetype>(l_length));
    return l_out;
}

// A whole zlib stream uncompressed, at most i_limit bytes of it; o_ok tells whether
// zlib took it (the stream ends within the limit, bytes after its end ignored, as
// uncompress does). The output grows as it is inflated: a buffer of the whole limit
// up front costs more than the inflating itself under AddressSanitizer.
inline QByteArray Uncompress(const QByteArray& i_stream, bool& o_ok, uLongf i_limit = 16 * 1024 * 1024)
{
    o_ok = false;
    z_stream l_stream{};
    if (inflateInit(&l_stream) != Z_OK)
        return {};
    l_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(i_stream.constData()));
    l_stream.avail_in = static_cast<uInt>(i_stream.size());
    QByteArray l_plain;
    Bytef l_chunk[1 << 16];
    int l_result = Z_OK;
    while (l_result == Z_OK)
    {
        l_stream.next_out = l_chunk;
        l_stream.avail_out = sizeof l_chunk;
        l_result = inflate(&l_stream, Z_NO_FLUSH);
        const qsizetype l_produced = qsizetype(sizeof l_chunk - l_stream.avail_out);
        if (uLongf(l_plain.size() + l_produced) > i_limit)
        {
            l_plain.append(reinterpret_cast<const char*>(l_chunk), qsizetype(i_limit) - l_plain.size());
            l_result = Z_BUF_ERROR;
            break;
        }
        l_plain.append(reinterpret_cast<const char*>(l_chunk), l_produced);
        if (l_result == Z_OK && l_produced == 0 && l_stream.avail_in == 0)
            l_result = Z_BUF_ERROR; // the input ends before the stream does
    }
    inflateEnd(&l_stream);
    o_ok = l_result == Z_STREAM_END;
    return l_plain;
}

// i_prefix and then i_count zero bytes deflated without ever holding them all: a
// stream about a thousandth of the size it inflates to.
inline QByteArray DeflateZeros(std::size_t i_count, const QByteArray& i_prefix = QByteArray())
{
    z_stream l_stream{};
    deflateInit(&l_stream, 1);
    static const Bytef s_zeros[1 << 16] = {};
    QByteArray l_out;
    Bytef l_chunk[1 << 16];
    std::size_t l_left = i_count;
    bool l_prefixGiven = i_prefix.isEmpty();
    int l_result = Z_OK;
    while (l_result != Z_STREAM_END)
    {
        uInt l_take = 0;
        if (!l_prefixGiven)
        {
            l_prefixGiven = true;
            l_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(i_prefix.constData()));
            l_stream.avail_in = static_cast<uInt>(i_prefix.size());
        }
        else
        {
            l_take = static_cast<uInt>(l_left < sizeof s_zeros ? l_left : sizeof s_zeros);
            l_stream.next_in = const_cast<Bytef*>(s_zeros);
            l_stream.avail_in = l_take;
            l_left -= l_take;
        }
        const int l_flush = l_left == 0 && l_prefixGiven ? Z_FINISH : Z_NO_FLUSH;
        do
        {
            l_stream.next_out = l_chunk;
            l_stream.avail_out = sizeof l_chunk;
            l_result = deflate(&l_stream, l_flush);
            l_out.append(reinterpret_cast<const char*>(l_chunk), static_cast<qsizetype>(sizeof l_chunk - l_stream.avail_out));
        } while (l_stream.avail_out == 0);
    }
    deflateEnd(&l_stream);
    return l_out;
}
