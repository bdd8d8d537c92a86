// Encoding and decoding cost of the records that travel in bulk: a whole share list
// (10k and 100k files in about 100 folders) and a 200-hit search reply. Each figure
// is set against a memcpy of the same bytes measured in the same run.

#include "BenchSupport.h"

#include "data/FileInfo.h"
#include "data/MemStream.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace BenchSupport;

namespace
{
    // Each timed batch runs about 30 ms.
    const double g_batchMilliseconds = 30;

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
        return Measure(
            [&] {
                std::memcpy(l_target.data(), i_encoded.GetBuffer(), static_cast<std::size_t>(l_length));
                DoNotOptimize(l_target.data());
            },
            g_batchMilliseconds);
    }

    // Decoding starts from a stream that holds the bytes; filling it is not timed.
    template <typename Decode>
    double MeasureDecode(const MemStream& i_encoded, Decode i_decode)
    {
        const long l_length = i_encoded.GetWriteIndex();
        return Measure(
            [&] {
                MemStream l_input;
                l_input.ReserveBuffer(l_length);
                std::memcpy(l_input.GetBuffer(), i_encoded.GetBuffer(), static_cast<std::size_t>(l_length));
                l_input.AdvanceWriteIndex(l_length);
                if (!i_decode(l_input))
                    std::fprintf(stderr, "decode failed\n");
            },
            g_batchMilliseconds);
    }

    // Times i_encode into a fresh stream and i_decode out of a stream holding
    // i_encoded, and reports both against a memcpy of those bytes.
    template <typename Encode, typename Decode>
    void MeasureCodec(const MemStream& i_encoded, const std::string& i_label, Encode i_encode, Decode i_decode)
    {
        const double l_memcpy = MeasureMemcpy(i_encoded);
        const double l_encode = Measure(
            [&] {
                MemStream l_stream;
                i_encode(l_stream);
                DoNotOptimize(l_stream.GetBuffer());
            },
            g_batchMilliseconds);
        // Filling the input stream is a memcpy of its own; it is measured alone and
        // taken out of the decode figure.
        const double l_fill = MeasureDecode(i_encoded, [](MemStream&) { return true; });
        const double l_decode = MeasureDecode(i_encoded, i_decode) - l_fill;

        Report(("encode " + i_label + ":").c_str(), l_encode, l_memcpy);
        Report(("decode " + i_label + ":").c_str(), l_decode, l_memcpy);
    }

    void BenchShareList(unsigned int i_files, const char* ip_label)
    {
        FileInfoMap l_share = MakeShareList(i_files);
        auto l_encode = [&](MemStream& o_stream) {
            o_stream.Write(l_share);
            o_stream.Write(AttributeTranslationTable());
        };
        MemStream l_encoded;
        l_encode(l_encoded);
        std::printf("share list %s: %u files, %zu folders, %ld bytes\n", ip_label, i_files, l_share.size(),
                    l_encoded.GetWriteIndex());

        MeasureCodec(l_encoded, ip_label, l_encode, [](MemStream& i_stream) {
            FileInfoMap l_map;
            AttributeTranslationTable l_table;
            bool l_ok = i_stream.Read(l_map) && i_stream.Read(l_table);
            DoNotOptimize(&l_map);
            return l_ok;
        });
    }

    void BenchSearchReply()
    {
        SearchReply l_reply = MakeSearchReply();
        auto l_encode = [&](MemStream& o_stream) { l_reply.Write(o_stream); };
        MemStream l_encoded;
        l_encode(l_encoded);
        std::printf("search reply: 200 files, %ld bytes\n", l_encoded.GetWriteIndex());

        MeasureCodec(l_encoded, "search reply", l_encode, [](MemStream& i_stream) {
            SearchReply l_read;
            bool l_ok = l_read.Read(i_stream);
            DoNotOptimize(&l_read);
            return l_ok;
        });
    }
}

int main()
{
    BenchShareList(10000, "10k");
    BenchShareList(100000, "100k");
    BenchSearchReply();
    return 0;
}
