// The MP3 header scanner over files that lame encodes from seeded noise: ScanMP3 of
// every file against cat(1) reading the same files, and against mediainfo(1) reading
// their audio attributes, in the same run.

#include "BenchSupport.h"

#include "shares/MP3Scanner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdio>

using namespace BenchSupport;

namespace
{
    // i_seconds of seeded noise as a 16-bit stereo WAV at 44.1 kHz.
    QByteArray NoiseWav(int i_seconds, quint32 i_seed)
    {
        // One second is 44,100 frames of two 16-bit channels at 4 bytes each, so 60 seconds give
        // 10,584,000 data bytes.
        const quint32 l_rate = 44100;
        QByteArray l_data(qsizetype(l_rate) * i_seconds * 4, '\0');
        for (qsizetype l_index = 0; l_index < l_data.size(); l_index += 2)
        {
            // Each sample steps the seed as a linear congruential generator; keeping 14 bits and
            // subtracting 0x2000 gives values from -8192 to 8191.
            i_seed = i_seed * 1103515245u + 12345u;
            qToLittleEndian<qint16>(qint16(((i_seed >> 16) & 0x3FFF) - 0x2000), l_data.data() + l_index);
        }
        // The template is 44 bytes: its letters stay as the chunk tags, and its dots are
        // placeholders overwritten below at fixed offsets.
        QByteArray l_header("RIFF....WAVEfmt ....................data....");
        // The RIFF size counts everything after its own field, that is, the 36 remaining header
        // bytes plus the samples.
        qToLittleEndian<quint32>(36 + quint32(l_data.size()), l_header.data() + 4);
        qToLittleEndian<quint32>(16, l_header.data() + 16);
        // Format tag 1 and two channels follow, then a byte rate of the sample rate times 4 and a
        // block of 4 bytes per frame at 16 bits.
        qToLittleEndian<quint16>(1, l_header.data() + 20);
        qToLittleEndian<quint16>(2, l_header.data() + 22);
        qToLittleEndian<quint32>(l_rate, l_header.data() + 24);
        qToLittleEndian<quint32>(l_rate * 4, l_header.data() + 28);
        qToLittleEndian<quint16>(4, l_header.data() + 32);
        qToLittleEndian<quint16>(16, l_header.data() + 34);
        qToLittleEndian<quint32>(quint32(l_data.size()), l_header.data() + 40);
        return l_header + l_data;
    }

    double Run(const QString& i_program, const QStringList& i_arguments)
    {
        return Time([&] {
            QProcess l_process;
            // Output goes to the null device, so this process buffers nothing from either tool and
            // only the run time counts.
            l_process.setStandardOutputFile(QProcess::nullDevice());
            l_process.start(i_program, i_arguments);
            l_process.waitForFinished(-1);
        });
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    if (QStandardPaths::findExecutable("lame").isEmpty() || QStandardPaths::findExecutable("mediainfo").isEmpty())
    {
        std::printf("lame and mediainfo are missing (scripts/deps installs them)\n");
        // Missing tools end the program with 0, so the bench is skipped rather than failed.
        return 0;
    }

    QTemporaryDir l_dir;
    const QStringList l_options[] = {{"-b", "128"}, {"-b", "320"}, {"-V", "2"}, {"-m", "m", "-b", "64"},
                                     {"--resample", "22.05", "-V", "4"}, {"-b", "192"}};
    QStringList l_files;
    int l_index = 0;
    for (const QStringList& l_option : l_options)
    {
        // Every file reuses one WAV path, rewritten before each encode with seed 4711 plus the
        // file's index, so no two files carry the same noise.
        const QString l_wav = l_dir.filePath("noise.wav");
        QFile l_out(l_wav);
        l_out.open(QIODevice::WriteOnly);
        l_out.write(NoiseWav(60, 4711 + l_index));
        l_out.close();
        const QString l_mp3 = l_dir.filePath(QString("track%1.mp3").arg(l_index++));
        // If lame exits nonzero for any of the six encodings, the bench ends with 1 before
        // anything is timed.
        if (QProcess::execute("lame", QStringList{"--quiet"} + l_option + QStringList{l_wav, l_mp3}) != 0)
            return 1;
        l_files << l_mp3;
    }

    MP3Scanner l_scanner;
    int l_scanned = 0;
    auto l_scanAll = [&] {
        // The count is reset on each call, so the check below sees only the last timed pass.
        l_scanned = 0;
        for (const QString& l_file : l_files)
        {
            int l_version = 0, l_frequency = 0, l_bitrate = 0;
            bool l_isVBR = false;
            std::string l_mode;
            l_scanned += l_scanner.ScanMP3(l_file.toUtf8().toStdString(), l_version, l_mode, l_frequency, l_isVBR, l_bitrate);
        }
    };

    // An untimed cat pass runs first, so the files have been read once before any run is timed.
    Run("cat", l_files);
    const double l_cat = Best(3, [&] { return Run("cat", l_files); });
    const double l_mediainfo = Best(3, [&] { return Run("mediainfo", l_files); });
    const double l_scan = BestTime(3, l_scanAll);
    // The sum of ScanMP3's results must equal the number of files; otherwise no ratio is printed
    // and the exit code is 1.
    if (l_scanned != l_files.size())
        return 1;

    std::printf("%lld files of 60 s\n", static_cast<long long>(l_files.size()));
    std::printf("ScanMP3 / cat:       ratio %6.2f\n", l_scan / l_cat);
    std::printf("ScanMP3 / mediainfo: ratio %6.2f\n", l_scan / l_mediainfo);
    return 0;
}
