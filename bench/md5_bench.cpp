// MD5 throughput: our digest over 256 MiB held in memory, against the system's
// md5sum over the same bytes in a temporary file (page-cached; its time includes
// starting the process and reading the file). Both digests must agree. Prints the
// best of three runs of each and the ratio ours / md5sum (below 1: we are faster).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "md5/MD5.h"

namespace
{

// 256 << 20 is 268,435,456 bytes (256 MiB), which still fits the unsigned int length that
// OurDigest hands to update.
const std::size_t kSize = std::size_t(256) << 20;
const int kRuns = 3;

std::vector<unsigned char> MakeInput()
{
    std::vector<unsigned char> l_bytes(kSize);
    // The start must be nonzero, because the shift-and-xor steps below keep a zero state at zero
    // and every byte would then be zero.
    uint64_t l_state = 0x9E3779B97F4A7C15ull;
    for (std::size_t l_index = 0; l_index < kSize; l_index += 8)
    {
        l_state ^= l_state << 13;
        l_state ^= l_state >> 7;
        l_state ^= l_state << 17;
        // Each step yields eight bytes, stored low byte first; kSize is a multiple of 8, so the
        // last step fills the buffer exactly.
        for (int l_byte = 0; l_byte < 8; ++l_byte)
            l_bytes[l_index + l_byte] = static_cast<unsigned char>(l_state >> (8 * l_byte));
    }
    return l_bytes;
}

std::string OurDigest(const std::vector<unsigned char>& i_bytes)
{
    MD5 l_context;
    // One call covers the whole buffer, so this figure times hashing alone, with no file reading.
    l_context.update(i_bytes.data(), static_cast<unsigned int>(i_bytes.size()));
    l_context.finalize();
    // The text is released with delete[] once it has been copied, so the caller gets a std::string
    // and has nothing to free.
    char* l_text = l_context.hex_digest();
    std::string l_result(l_text);
    delete[] l_text;
    return l_result;
}

// Empty on failure.
std::string SystemDigest(const QString& i_program, const QString& i_path)
{
    QProcess l_process;
    l_process.start(i_program, {i_path});
    // The wait has no time limit; a failed start, a crash or a nonzero exit all return the empty
    // string, which main treats as failure.
    if (!l_process.waitForFinished(-1) || l_process.exitStatus() != QProcess::NormalExit
        || l_process.exitCode() != 0)
        return std::string();
    // md5sum prints the hex digest before the file name, so the first 32 characters are the digest
    // that is compared with ours.
    return l_process.readAllStandardOutput().left(32).toStdString();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication l_app(argc, argv);

    const QString l_md5sum = QStandardPaths::findExecutable("md5sum");
    if (l_md5sum.isEmpty())
    {
        std::fprintf(stderr, "md5sum not found; no baseline to compare with\n");
        return 2;
    }

    const std::vector<unsigned char> l_input = MakeInput();
    QTemporaryFile l_file;
    // The flush moves every byte out of Qt's buffer before md5sum opens the file by its name.
    if (!l_file.open()
        || l_file.write(reinterpret_cast<const char*>(l_input.data()), qint64(l_input.size()))
               != qint64(l_input.size())
        || !l_file.flush())
    {
        std::fprintf(stderr, "cannot write the temporary input file\n");
        return 2;
    }

    // Both bests start at the largest double, so the first run always sets them; only the fastest
    // run of each counts.
    double l_oursBest = std::numeric_limits<double>::max();
    double l_systemBest = std::numeric_limits<double>::max();
    std::string l_ours;
    std::string l_system;
    QElapsedTimer l_timer;
    for (int l_run = 0; l_run < kRuns; ++l_run)
    {
        l_timer.start();
        l_ours = OurDigest(l_input);
        l_oursBest = std::min(l_oursBest, l_timer.nsecsElapsed() / 1e6);

        l_timer.start();
        l_system = SystemDigest(l_md5sum, l_file.fileName());
        l_systemBest = std::min(l_systemBest, l_timer.nsecsElapsed() / 1e6);
        // This is checked on every run, so a failing md5sum ends the program with 2 before any
        // figure is printed.
        if (l_system.empty())
        {
            std::fprintf(stderr, "md5sum failed\n");
            return 2;
        }
    }

    // Throughput is MiB over seconds: with 256 MiB and a best of 500 ms, the line shows 512.0
    // MiB/s.
    const double l_mebibytes = double(kSize) / (1 << 20);
    std::printf("input           %.0f MiB\n", l_mebibytes);
    std::printf("MD5 (ours)      %s  %9.1f ms  %7.1f MiB/s\n", l_ours.c_str(), l_oursBest,
                l_mebibytes / (l_oursBest / 1000));
    std::printf("md5sum          %s  %9.1f ms  %7.1f MiB/s\n", l_system.c_str(), l_systemBest,
                l_mebibytes / (l_systemBest / 1000));
    std::printf("ratio ours/md5sum  %.3f\n", l_oursBest / l_systemBest);

    // The digests compared are those of the last run; a mismatch exits with 1, while the setup
    // failures above exit with 2.
    if (l_ours != l_system)
    {
        std::printf("DIGESTS DIFFER\n");
        return 1;
    }
    std::printf("digests agree\n");
    return 0;
}
