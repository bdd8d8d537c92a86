/*
 * Estimates an MP3 file's MPEG version, channel mode, sampling-rate index and bitrate by reading
 * it in blocks and passing every frame sync found to HeaderCounts. The majority of each header
 * field is picked in turn, and only records agreeing with all of them feed the bitrate.
 * OnMP3ScanRequired wraps ScanMP3 for queued requests. Quit sets a mutex-guarded flag that ScanMP3
 * checks before it opens a file.
 */
#include "shares/MP3Scanner.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <array>
#include <cstdint>
#include <vector>

namespace
{
    // Layer III bitrates in kbit/s by bitrate index 1 to 14 (0 and 15 carry none).
    constexpr int MPEG1_BITRATES[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    constexpr int MPEG2_BITRATES[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

    constexpr const char* CHANNEL_MODES[4] = {"stereo", "joint stereo", "dual mono", "mono"};

    // Index of the version counters: MPEG-1, MPEG-2, MPEG-2.5.
    enum VersionIndex
    {
        MPEG1 = 0,
        MPEG2 = 1,
        MPEG25 = 2
    };

    // What the headers of one file say. Counters of one record kind replace a list of
    // every header found, which grew with the file: a file of false sync bytes could
    // otherwise cost more memory than the file is long.
    struct HeaderCounts
    {
        // Each counter sees only headers that passed every earlier test: m_versions holds all
        // syncs of a known version, m_protections only the Layer III ones among them, and m_rates
        // and m_modes only those with a valid rate.
        std::array<std::int64_t, 3> m_versions{};
        std::array<std::int64_t, 2> m_protections{};
        std::array<std::int64_t, 3> m_rates{};
        std::array<std::int64_t, 4> m_modes{};
        // [version][protection][rate][mode][bitrate index]
        std::int64_t m_records[3][2][3][4][16] = {};

        void Count(unsigned char i_b1, unsigned char i_b2, unsigned char i_b3)
        {
            int l_version = 0;
            // Bits 4-3 of the second header byte give the version; the reserved value 1 drops the
            // header.
            switch ((i_b1 >> 3) & 3)
            {
            case 3:
                l_version = MPEG1;
                break;
            case 2:
                l_version = MPEG2;
                break;
            case 0:
                l_version = MPEG25;
                break;
            default:
                return;
            }
            ++m_versions[l_version];
            // Layer bits 01 mean Layer III; headers of other layers stop here.
            if (((i_b1 >> 1) & 3) != 1)
                return;
            const int l_protection = i_b1 & 1;
            ++m_protections[l_protection];
            const int l_rate = (i_b2 >> 2) & 3;
            if (l_rate == 3)
                return;
            ++m_rates[l_rate];
            const int l_mode = (i_b3 >> 6) & 3;
            ++m_modes[l_mode];
            const int l_bitrateIndex = (i_b2 >> 4) & 15;
            // Free-format index 0 and the invalid index 15 stay out of the records, so they never
            // weigh on the bitrate.
            if (l_bitrateIndex >= 1 && l_bitrateIndex <= 14)
                ++m_records[l_version][l_protection][l_rate][l_mode][l_bitrateIndex];
        }
    };

    // The index whose count is highest; ties go to the higher index.
    template <std::size_t N>
    int Majority(const std::array<std::int64_t, N>& i_counts)
    {
        int l_chosen = 0;
        for (int l_index = 1; l_index < int(N); ++l_index)
            if (i_counts[l_index] >= i_counts[l_chosen])
                l_chosen = l_index;
        return l_chosen;
    }
}

MP3Scanner::MP3Scanner() : QObject(nullptr) {}

void MP3Scanner::Quit()
{
    QMutexLocker l_lock(&m_quitMutex);
    m_quit = true;
}

bool MP3Scanner::IsQuitting()
{
    QMutexLocker l_lock(&m_quitMutex);
    return m_quit;
}

void MP3Scanner::OnMP3ScanRequired(QString i_file)
{
    // Undoes the Latin-1 packing to get the path's UTF-8 bytes back. A failed scan emits nothing.
    const QByteArray l_bytes = i_file.toLatin1();
    int l_version = 0;
    std::string l_mode;
    int l_frequency = 0;
    bool l_isVBR = false;
    int l_bitrate = 0;
    if (!ScanMP3(std::string(l_bytes.constData(), std::size_t(l_bytes.size())), l_version, l_mode, l_frequency, l_isVBR,
                 l_bitrate))
        return;
    emit MP3Scanned(i_file, l_version, QString::fromLatin1(l_mode.data(), qsizetype(l_mode.size())), l_frequency, l_isVBR,
                    l_bitrate);
}

bool MP3Scanner::ScanMP3(std::string i_file, int& o_mpegVersion, std::string& o_channelMode, int& o_frequency,
                         bool& o_isVBR, int& o_averageBitrate)
{
    if (IsQuitting())
        return false;

    const QString l_path = QString::fromUtf8(i_file.data(), qsizetype(i_file.size()));
    // Set before the file checks, so any failure after this point leaves -1.
    o_averageBitrate = -1;
    // Only regular files: opening a FIFO or a device could block this thread forever.
    if (!QFileInfo(l_path).isFile())
        return false;
    QFile l_file(l_path);
    if (!l_file.open(QIODevice::ReadOnly))
        return false;
    const qint64 l_size = l_file.size();
    if (l_size <= 0)
        return false;

    HeaderCounts l_counts;
    std::vector<unsigned char> l_block(BLOCK_SIZE);
    qint64 l_blockStart = 0;
    for (;;)
    {
        const qint64 l_read = l_file.read(reinterpret_cast<char*>(l_block.data()), BLOCK_SIZE);
        if (l_read < 0)
            return false;
        if (l_read == 0)
            break;
        const unsigned char* lp_bytes = l_block.data();
        for (qint64 l_position = 0; l_position + 1 < l_read; ++l_position)
        {
            if (lp_bytes[l_position] != 0xFF || lp_bytes[l_position + 1] < 0xE0)
                continue;
            // A header needs its four bytes in this block and one more byte in the file. Positions
            // only grow, so once this test fails, the rest of the block would fail too.
            if (l_position + 4 >= l_read || l_blockStart + l_position + 4 >= l_size)
                break;
            l_counts.Count(lp_bytes[l_position + 1], lp_bytes[l_position + 2], lp_bytes[l_position + 3]);
        }
        l_blockStart += l_read;
    }

    // MPEG-1 must strictly outnumber MPEG-2, and MPEG-2.5 winning or tying rejects the file. With
    // no headers every count is 0, so that tie rejects it too.
    const int l_version = l_counts.m_versions[MPEG1] > l_counts.m_versions[MPEG2] ? MPEG1 : MPEG2;
    if (l_counts.m_versions[MPEG25] >= l_counts.m_versions[l_version])
        return false;
    const int l_protection = l_counts.m_protections[1] > l_counts.m_protections[0] ? 1 : 0;
    const int l_rate = Majority(l_counts.m_rates);
    const int l_mode = Majority(l_counts.m_modes);

    const int* lp_bitrates = l_version == MPEG1 ? MPEG1_BITRATES : MPEG2_BITRATES;
    // Only records that match the chosen version, protection, rate and mode are used, so stray
    // syncs that disagree on any field are left out.
    const std::int64_t* lp_records = l_counts.m_records[l_version][l_protection][l_rate][l_mode];
    std::uint64_t l_sum = 0;
    std::int64_t l_matches = 0;
    for (int l_index = 1; l_index <= 14; ++l_index)
    {
        // Example: 900 MPEG-1 frames at index 9 (128) and 100 at index 11 (192) give 134400 over
        // 1000 matches, an average of 134.
        l_sum += std::uint64_t(lp_records[l_index]) * std::uint64_t(lp_bitrates[l_index]);
        l_matches += lp_records[l_index];
    }
    if (l_matches == 0)
        return false;

    o_mpegVersion = l_version == MPEG1 ? 1 : 2;
    o_channelMode = CHANNEL_MODES[l_mode];
    // This is the rate index itself, 0 to 2, not a value in hertz.
    o_frequency = l_rate;
    o_averageBitrate = int(l_sum / std::uint64_t(l_matches));
    // The result is constant only if one bitrate's truncated percentage exceeds 98. For example,
    // 995 of 1000 frames at 128 gives 99 and reports 128, while 980 gives exactly 98 and stays
    // VBR.
    o_isVBR = true;
    // Both tables ascend, so walking the indexes walks the bitrates in order. The
    // share is computed in 64 bits: a long file's count times 100 overflows 32.
    for (int l_index = 1; l_index <= 14; ++l_index)
        if (lp_records[l_index] * 100 / l_matches > 98)
        {
            o_isVBR = false;
            o_averageBitrate = lp_bitrates[l_index];
        }
    return true;
}
