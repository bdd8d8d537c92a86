// Encoding and decoding cost of the records that travel in bulk: a whole share list
// (10k and 100k files in about 100 folders) and a 200-hit search reply. Each figure
// is set against a memcpy of the same bytes measured in the same run.

#include "data/FileInfo.h"
#include "data/MemStream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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
    // enough (about 30 ms) that the clock's resolution does not matter.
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
            if (l_elapsed > 30e6)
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

    // File names like "07 - Silver River Lights.mp3"; most are mp3 with a bitrate
    // and a VBR flag, the rest cover art and lossless files without attributes.
    FileInfo MakeFile(unsigned int i_index, const std::string& i_prefix)
    {
        FileInfo l_file;
        unsigned int l_kind = i_index % 10;
        std::string l_extension = l_kind < 8 ? ".mp3" : (l_kind == 8 ? ".flac" : ".jpg");
        l_file.m_name = i_prefix + Number(i_index % 20 + 1) + " - " + Words(i_index, 2 + i_index % 3) + l_extension;
        l_file.m_fileSize = 3000000 + static_cast<long long>(i_index) * 7919 % 9000000;
        if (l_kind < 8)
        {
            l_file.m_attributeMap.m_extension = "mp3";
            l_file.m_attributeMap.m_map.push_back({0, i_index % 3 == 0 ? 320u : 192u});
            l_file.m_attributeMap.m_map.push_back({2, i_index % 5 == 0 ? 1u : 0u});
        }
        return l_file;
    }

    std::string FolderName(unsigned int i_folder)
    {
        return "Music\\" + Words(i_folder * 31 + 7, 2) + " " + Number(i_folder) + "\\" + Words(i_folder * 17 + 3, 3);
    }

    FileInfoMap MakeShareList(unsigned int i_files)
    {
        const unsigned int l_folders = 100;
        FileInfoMap l_map;
        for (unsigned int l_index = 0; l_index < i_files; ++l_index)
        {
            unsigned int l_folder = l_index % l_folders;
            l_map[FolderName(l_folder)].insert(MakeFile(l_index, ""));
        }
        return l_map;
    }

    struct SearchReply
    {
        std::string m_user = "some_user_name";
        unsigned int m_token = 123456;
        std::list<FileInfo> m_files;
        unsigned char m_freeSlot = 1;
        int m_speed = 250000;
        int m_queued = 3;
        AttributeTranslationTable m_table;

        bool Write(MemStream& o_stream) const
        {
            return o_stream.Write(m_user) && o_stream.Write(m_token) && o_stream.Write(m_files)
                && o_stream.Write(m_freeSlot) && o_stream.Write(m_speed) && o_stream.Write(m_queued)
                && o_stream.Write(m_table);
        }

        bool Read(MemStream& i_stream)
        {
            return i_stream.Read(m_user) && i_stream.Read(m_token) && i_stream.Read(m_files)
                && i_stream.Read(m_freeSlot) && i_stream.Read(m_speed) && i_stream.Read(m_queued)
                && i_stream.Read(m_table);
        }
    };

    SearchReply MakeSearchReply()
    {
        SearchReply l_reply;
        for (unsigned int l_index = 0; l_index < 200; ++l_index)
            l_reply.m_files.push_back(MakeFile(l_index, FolderName(l_index % 12) + "\\"));
        return l_reply;
    }

    void Report(const char* ip_what, double i_nanoseconds, double i_memcpyNanoseconds)
    {
        std::printf("%-22s %10.3f ms, memcpy %8.3f ms, ratio %7.1f\n", ip_what, i_nanoseconds / 1e6,
                    i_memcpyNanoseconds / 1e6, i_nanoseconds / i_memcpyNanoseconds);
    }

    double MeasureMemcpy(const MemStream& i_encoded)
    {
        const long l_length = i_encoded.GetWriteIndex();
        std::vector<char> l_target(static_cast<std::size_t>(l_length));
        return Measure([&] {
            std::memcpy(l_target.data(), i_encoded.GetBuffer(), static_cast<std::size_t>(l_length));
            DoNotOptimize(l_target.data());
        });
    }

    // Decoding starts from a stream that holds the bytes; filling it is not timed.
    template <typename Decode>
    double MeasureDecode(const MemStream& i_encoded, Decode i_decode)
    {
        const long l_length = i_encoded.GetWriteIndex();
        return Measure([&] {
            MemStream l_input;
            l_input.ReserveBuffer(l_length);
            std::memcpy(l_input.GetBuffer(), i_encoded.GetBuffer(), static_cast<std::size_t>(l_length));
            l_input.AdvanceWriteIndex(l_length);
            if (!i_decode(l_input))
                std::fprintf(stderr, "decode failed\n");
        });
    }

    void BenchShareList(unsigned int i_files, const char* ip_label)
    {
        FileInfoMap l_share = MakeShareList(i_files);
        MemStream l_encoded;
        l_encoded.Write(l_share);
        l_encoded.Write(AttributeTranslationTable());
        std::printf("share list %s: %u files, %zu folders, %ld bytes\n", ip_label, i_files, l_share.size(),
                    l_encoded.GetWriteIndex());

        const double l_memcpy = MeasureMemcpy(l_encoded);
        const double l_encode = Measure([&] {
            MemStream l_stream;
            l_stream.Write(l_share);
            l_stream.Write(AttributeTranslationTable());
            DoNotOptimize(l_stream.GetBuffer());
        });
        // Filling the input stream is a memcpy of its own; it is measured alone and
        // taken out of the decode figure.
        const double l_fill = MeasureDecode(l_encoded, [](MemStream&) { return true; });
        const double l_decode = MeasureDecode(l_encoded, [](MemStream& i_stream) {
            FileInfoMap l_map;
            AttributeTranslationTable l_table;
            bool l_ok = i_stream.Read(l_map) && i_stream.Read(l_table);
            DoNotOptimize(&l_map);
            return l_ok;
        }) - l_fill;

        std::string l_encodeLabel = std::string("encode ") + ip_label + ":";
        std::string l_decodeLabel = std::string("decode ") + ip_label + ":";
        Report(l_encodeLabel.c_str(), l_encode, l_memcpy);
        Report(l_decodeLabel.c_str(), l_decode, l_memcpy);
    }

    void BenchSearchReply()
    {
        SearchReply l_reply = MakeSearchReply();
        MemStream l_encoded;
        l_reply.Write(l_encoded);
        std::printf("search reply: 200 files, %ld bytes\n", l_encoded.GetWriteIndex());

        const double l_memcpy = MeasureMemcpy(l_encoded);
        const double l_encode = Measure([&] {
            MemStream l_stream;
            l_reply.Write(l_stream);
            DoNotOptimize(l_stream.GetBuffer());
        });
        const double l_fill = MeasureDecode(l_encoded, [](MemStream&) { return true; });
        const double l_decode = MeasureDecode(l_encoded, [](MemStream& i_stream) {
            SearchReply l_read;
            bool l_ok = l_read.Read(i_stream);
            DoNotOptimize(&l_read);
            return l_ok;
        }) - l_fill;

        Report("encode search reply:", l_encode, l_memcpy);
        Report("decode search reply:", l_decode, l_memcpy);
    }
}

int main()
{
    BenchShareList(10000, "10k");
    BenchShareList(100000, "100k");
    BenchSearchReply();
    return 0;
}
