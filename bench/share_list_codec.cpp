// A 100k-file share list on its way out and back in: the shared-folders manager's
// share-list message (encode, then compress2 at level 9) against compress2 of the
// same plain bytes alone, and the receiver's work (bounded streaming inflate into a
// stream, then reading the list and its table) against zlib's one-shot uncompress
// into a buffer of the known size. The ratios show what the encoding, the chunked
// inflate and the decoding add to zlib's own time.

#include "BenchSupport.h"
#include "SharesBench.h"

#include "data/FileInfo.h"
#include "data/Log.h"
#include "data/MemStream.h"
#include "peer/Compression.h"
#include "peer/PeerCodec.h"
#include "peer/PeerMessenger.h"
#include "shares/SharedFoldersManager.h"
#include "tests/support/SharedFoldersManagerProbe.h"

#include <QDir>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace BenchSupport;

namespace
{
    // Each timed batch runs about 100 ms.
    const double g_batchMilliseconds = 100;

    void Report(const char* ip_what, double i_nanoseconds, const char* ip_baseline, double i_baselineNanoseconds)
    {
        std::printf("%-20s %9.3f ms, %-22s %9.3f ms, ratio %5.2f\n", ip_what, i_nanoseconds / 1e6, ip_baseline,
                    i_baselineNanoseconds / 1e6, i_nanoseconds / i_baselineNanoseconds);
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    // The manager logs every request; the lines go nowhere here.
    SetLogFolder(QDir::tempPath() + "/share_list_codec_bench_no_logs");

    const unsigned int l_files = 100000;
    SharesBench::Engine l_engine;
    SharedFoldersManager& l_manager = *l_engine.mp_shares;
    const FileInfoMap l_list = MakeShareList(l_files);
    SharesBench::AddShare(l_list);

    MemStream l_plain;
    l_plain.Write(l_list);
    l_plain.Write(AttributeTranslationTable());
    const uLong l_plainLength = static_cast<uLong>(l_plain.GetWriteIndex());

    MemStream l_message = l_manager.GetSharedFilesMessage("bench");
    const char* lp_stream = l_message.GetBuffer() + 4;
    const std::size_t l_streamLength = static_cast<std::size_t>(l_message.GetWriteIndex() - 4);
    std::printf("share list: %u files, %zu folders, %lu plain bytes, %zu compressed\n", l_files,
                l_list.size(), l_plainLength, l_streamLength);
    // The manager's list is the generated one, byte for byte.
    {
        const long l_length = l_message.GetWriteIndex();
        MemStream l_sent = l_message;
        l_sent.ResetIndices();
        l_sent.AdvanceWriteIndex(l_length);
        unsigned int l_code = 0;
        MemStream l_body;
        if (!l_sent.Read(l_code) || InflateBody(l_sent, l_body) != InflateResult::Inflated
            || l_body.GetWriteIndex() != l_plain.GetWriteIndex()
            || std::memcmp(l_body.GetBuffer(), l_plain.GetBuffer(), std::size_t(l_plain.GetWriteIndex())) != 0)
        {
            std::fprintf(stderr, "the share list differs from the generated one (%ld against %ld bytes)\n",
                         long(l_body.GetWriteIndex()), long(l_plain.GetWriteIndex()));
            return 1;
        }
    }

    // Sending.
    std::vector<Bytef> l_compressed(l_plainLength * 2 + 12);
    const double l_rawCompress = Measure([&] {
        uLongf l_length = static_cast<uLongf>(l_compressed.size());
        compress2(l_compressed.data(), &l_length, reinterpret_cast<const Bytef*>(l_plain.GetBuffer()), l_plainLength, 9);
        DoNotOptimize(l_compressed.data());
    }, g_batchMilliseconds);
    // Each time built anew, not the list kept from the last time.
    const double l_encodeCompress = Measure([&] {
        SharedFoldersManagerProbe::ForgetKeptAnswers(l_manager);
        MemStream l_sent = l_manager.GetSharedFilesMessage("bench");
        DoNotOptimize(l_sent.GetBuffer());
    }, g_batchMilliseconds);

    // Receiving.
    std::vector<Bytef> l_inflated(l_plainLength);
    const double l_rawUncompress = Measure([&] {
        uLongf l_length = l_plainLength;
        if (uncompress(l_inflated.data(), &l_length, reinterpret_cast<const Bytef*>(lp_stream), static_cast<uLong>(l_streamLength))
            != Z_OK)
            std::fprintf(stderr, "uncompress failed\n");
        DoNotOptimize(l_inflated.data());
    }, g_batchMilliseconds);
    const double l_inflateOnly = Measure([&] {
        MemStream l_body;
        if (InflateBody(lp_stream, l_streamLength, l_body) != InflateResult::Inflated)
            std::fprintf(stderr, "inflate failed\n");
        DoNotOptimize(l_body.GetBuffer());
    }, g_batchMilliseconds);
    // The receiver's code 5: the message as the read loop hands it over, its code
    // read, the rest inflated into a fresh stream and read as a share list.
    const long l_messageLength = l_message.GetWriteIndex();
    const double l_inflateDecode = Measure([&] {
        MemStream l_received = l_message;
        l_received.ResetIndices();
        l_received.AdvanceWriteIndex(l_messageLength);
        unsigned int l_code = 0;
        MemStream l_body;
        FileInfoMap l_map;
        AttributeTranslationTable l_table;
        if (!l_received.Read(l_code) || InflateBody(l_received, l_body) != InflateResult::Inflated
            || !PeerCodec::ReadShareList(l_body, l_map, l_table))
            std::fprintf(stderr, "inflate or decode failed\n");
        DoNotOptimize(&l_map);
    }, g_batchMilliseconds);

    // The floor of the decode: the same map made and freed again by a plain copy,
    // with no byte read. Its nodes, names and attribute pairs are each an allocation.
    FileInfoMap l_decoded;
    {
        MemStream l_body;
        AttributeTranslationTable l_table;
        MemStream l_received = l_message;
        l_received.ResetIndices();
        l_received.AdvanceWriteIndex(l_messageLength);
        unsigned int l_code = 0;
        if (!l_received.Read(l_code) || InflateBody(l_received, l_body) != InflateResult::Inflated
            || !PeerCodec::ReadShareList(l_body, l_decoded, l_table))
            std::fprintf(stderr, "inflate or decode failed\n");
    }
    const double l_copy = Measure([&] {
        FileInfoMap l_copied = l_decoded;
        DoNotOptimize(&l_copied);
    }, g_batchMilliseconds);

    Report("encode + compress:", l_encodeCompress, "raw compress2 level 9:", l_rawCompress);
    Report("inflate:", l_inflateOnly, "raw uncompress:", l_rawUncompress);
    Report("inflate + decode:", l_inflateDecode, "raw uncompress:", l_rawUncompress);
    Report("inflate + decode:", l_inflateDecode, "uncompress + map copy:", l_rawUncompress + l_copy);
    return 0;
}
