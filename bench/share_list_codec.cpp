// A 100k-file share list on its way out and back in: the shared-folders manager's
// share-list message (encode, then compress2 at level 9) against compress2 of the
// same plain bytes alone, and the receiver's work (bounded streaming inflate into a
// stream, then reading the list and its table) against zlib's one-shot uncompress
// into a buffer of the known size. The ratios show what the encoding, the chunked
// inflate and the decoding add to zlib's own time.

#include "data/FileInfo.h"
#include "data/Log.h"
#include "data/MemStream.h"
#include "peer/Compression.h"
#include "peer/PeerMessenger.h"
#include "shares/SharedFoldersManager.h"

#include <QDir>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{
    void DoNotOptimize(const void* ip_pointer)
    {
        asm volatile("" : : "r"(ip_pointer) : "memory");
    }

    // The fastest per-call time in nanoseconds over a few batches, each batch long
    // enough (about 100 ms) that the clock's resolution does not matter.
    double Measure(const std::function<void()>& i_call)
    {
        using Clock = std::chrono::steady_clock;
        long l_repeats = 1;
        for (;;)
        {
            Clock::time_point l_start = Clock::now();
            for (long l_index = 0; l_index < l_repeats; ++l_index)
                i_call();
            double l_elapsed = std::chrono::duration<double, std::nano>(Clock::now() - l_start).count();
            if (l_elapsed > 100e6)
                break;
            l_repeats *= 2;
        }
        double l_best = 0;
        for (int l_batch = 0; l_batch < 5; ++l_batch)
        {
            Clock::time_point l_start = Clock::now();
            for (long l_index = 0; l_index < l_repeats; ++l_index)
                i_call();
            double l_perCall = std::chrono::duration<double, std::nano>(Clock::now() - l_start).count() / l_repeats;
            l_best = l_batch == 0 ? l_perCall : std::min(l_best, l_perCall);
        }
        return l_best;
    }

    const char* const g_words[] = {"Love", "Night", "River", "Blue", "Fire", "Dream", "Morning", "Ghost",
                                   "Summer", "Rain", "Heart", "City", "Lights", "Silver", "Road", "Echo"};

    std::string Words(unsigned int i_seed, int i_count)
    {
        std::string l_text;
        for (int l_index = 0; l_index < i_count; ++l_index)
        {
            if (l_index > 0)
                l_text += ' ';
            i_seed = i_seed * 1103515245u + 12345u;
            l_text += g_words[(i_seed >> 16) % 16];
        }
        return l_text;
    }

    std::string Number(unsigned int i_value)
    {
        char l_text[16];
        std::snprintf(l_text, sizeof l_text, "%02u", i_value);
        return l_text;
    }

    // Names like "07 - Silver River Lights.mp3" in about 100 folders; most files are
    // mp3 with a bitrate and a VBR flag, the rest cover art and lossless files.
    FileInfoMap MakeShareList(unsigned int i_files)
    {
        FileInfoMap l_map;
        for (unsigned int l_index = 0; l_index < i_files; ++l_index)
        {
            unsigned int l_folder = l_index % 100;
            std::string l_folderName = "Music\\" + Words(l_folder * 31 + 7, 2) + " " + Number(l_folder) + "\\"
                + Words(l_folder * 17 + 3, 3);
            FileInfo l_file;
            unsigned int l_kind = l_index % 10;
            std::string l_extension = l_kind < 8 ? ".mp3" : (l_kind == 8 ? ".flac" : ".jpg");
            l_file.m_name = Number(l_index % 20 + 1) + " - " + Words(l_index, 2 + l_index % 3) + l_extension;
            l_file.m_fileSize = 3000000 + static_cast<long long>(l_index) * 7919 % 9000000;
            if (l_kind < 8)
            {
                l_file.m_attributeMap.m_extension = "mp3";
                l_file.m_attributeMap.m_map.push_back({0, l_index % 3 == 0 ? 320u : 192u});
                l_file.m_attributeMap.m_map.push_back({2, l_index % 5 == 0 ? 1u : 0u});
            }
            l_map[l_folderName].insert(l_file);
        }
        return l_map;
    }

    void Report(const char* ip_what, double i_nanoseconds, const char* ip_baseline, double i_baselineNanoseconds)
    {
        std::printf("%-20s %9.3f ms, %-22s %9.3f ms, ratio %5.2f\n", ip_what, i_nanoseconds / 1e6, ip_baseline,
                    i_baselineNanoseconds / 1e6, i_nanoseconds / i_baselineNanoseconds);
    }
}

int main()
{
    // The manager logs every request; the lines go nowhere here.
    SetLogFolder(QDir::tempPath() + "/share_list_codec_bench_no_logs");

    const unsigned int l_files = 100000;
    SharedFoldersManager l_manager;
    l_manager.SetSharedFiles(MakeShareList(l_files));

    MemStream l_plain;
    l_plain.Write(l_manager.GetSharedFiles());
    l_plain.Write(AttributeTranslationTable());
    const uLong l_plainLength = static_cast<uLong>(l_plain.GetWriteIndex());

    MemStream l_message = l_manager.GetSharedFilesMessage("bench");
    const char* lp_stream = l_message.GetBuffer() + 4;
    const std::size_t l_streamLength = static_cast<std::size_t>(l_message.GetWriteIndex() - 4);
    std::printf("share list: %u files, %zu folders, %lu plain bytes, %zu compressed\n", l_files,
                l_manager.GetSharedFiles().size(), l_plainLength, l_streamLength);

    // Sending.
    std::vector<Bytef> l_compressed(l_plainLength * 2 + 12);
    const double l_rawCompress = Measure([&] {
        uLongf l_length = static_cast<uLongf>(l_compressed.size());
        compress2(l_compressed.data(), &l_length, reinterpret_cast<const Bytef*>(l_plain.GetBuffer()), l_plainLength, 9);
        DoNotOptimize(l_compressed.data());
    });
    const double l_encodeCompress = Measure([&] {
        MemStream l_sent = l_manager.GetSharedFilesMessage("bench");
        DoNotOptimize(l_sent.GetBuffer());
    });

    // Receiving.
    std::vector<Bytef> l_inflated(l_plainLength);
    const double l_rawUncompress = Measure([&] {
        uLongf l_length = l_plainLength;
        if (uncompress(l_inflated.data(), &l_length, reinterpret_cast<const Bytef*>(lp_stream), static_cast<uLong>(l_streamLength))
            != Z_OK)
            std::fprintf(stderr, "uncompress failed\n");
        DoNotOptimize(l_inflated.data());
    });
    const double l_inflateOnly = Measure([&] {
        MemStream l_body;
        if (InflateBody(lp_stream, l_streamLength, l_body) != InflateResult::Inflated)
            std::fprintf(stderr, "inflate failed\n");
        DoNotOptimize(l_body.GetBuffer());
    });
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
            || !PeerMessenger::ReadShareList(l_body, l_map, l_table))
            std::fprintf(stderr, "inflate or decode failed\n");
        DoNotOptimize(&l_map);
    });

    Report("encode + compress:", l_encodeCompress, "raw compress2 level 9:", l_rawCompress);
    Report("inflate:", l_inflateOnly, "raw uncompress:", l_rawUncompress);
    Report("inflate + decode:", l_inflateDecode, "raw uncompress:", l_rawUncompress);
    return 0;
}
