#pragma once

// zlib's own one-shot compress and uncompress, independent of the client's code, for
// tests that build or check compressed messages as any other sender would.
// Header-only; every library that uses it already links zlib.

#include <QByteArray>
#include <QtGlobal>

#include <zlib.h>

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
// zlib took it.
inline QByteArray Uncompress(const QByteArray& i_stream, bool& o_ok, uLongf i_limit = 16 * 1024 * 1024)
{
    uLongf l_length = i_limit;
    QByteArray l_plain(static_cast<qsizetype>(l_length), '\0');
    o_ok = uncompress(reinterpret_cast<Bytef*>(l_plain.data()), &l_length,
                      reinterpret_cast<const Bytef*>(i_stream.constData()), static_cast<uLong>(i_stream.size())) == Z_OK;
    l_plain.truncate(static_cast<qsizetype>(l_length));
    return l_plain;
}
