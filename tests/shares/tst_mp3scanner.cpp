// The MP3 header scanner on its own: files of hand-made frame headers that put
// each counting rule on the edge, and real files that lame encodes at test time,
// checked against what mediainfo reads from the same files.

#include <QtTest>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "shares/MP3Scanner.h"
#include "support/Patience.h"

#include <QtEndian>

namespace
{
    // One Layer III frame header: version bits 3 (MPEG-1), 2 (MPEG-2) or 0 (MPEG-2.5).
    QByteArray Header(int i_versionBits, int i_bitrateIndex, int i_rateIndex = 0, int i_mode = 1, int i_protection = 1,
                      int i_layerBits = 1)
    {
        QByteArray l_bytes(4, '\0');
        l_bytes[0] = char(0xFF);
        // The second byte completes the 11-bit sync with 0xE0, then holds the two version bits,
        // the two layer bits (1 is Layer III) and the protection bit; Header(3, 9) gives 0xE0 |
        // 0x18 | 0x02 | 1 = 0xFB.
        l_bytes[1] = char(0xE0 | (i_versionBits << 3) | (i_layerBits << 1) | i_protection);
        // Bitrate index in the top four bits, sampling-rate index in bits 2 and 3; padding and
        // private bits stay 0, so Header(3, 9) has 0x90 here.
        l_bytes[2] = char((i_bitrateIndex << 4) | (i_rateIndex << 2));
        // Channel mode in the top two bits: the default 1 gives 0x40, which the scanner reports as
        // "joint stereo", and 3 reports as "mono".
        l_bytes[3] = char(i_mode << 6);
        return l_bytes;
    }

    // i_count headers, each followed by filler that holds no sync byte.
    QByteArray Frames(int i_count, const QByteArray& i_header)
    {
        QByteArray l_bytes;
        // Each frame is 16 bytes, 4 of header and 12 of 0x11, so Frames(200, ...) is 3200 bytes;
        // 0x11 is never 0xFF, so no sync can start inside the filler.
        for (int l_index = 0; l_index < i_count; ++l_index)
            l_bytes += i_header + QByteArray(12, '\x11');
        return l_bytes;
    }

    // "VERSION|MODE|RATE INDEX|cbr or vbr|BITRATE", or "none".
    QString Scan(const QString& i_path)
    {
        MP3Scanner l_scanner;
        int l_version = 0;
        std::string l_mode;
        int l_frequency = 0;
        bool l_isVBR = false;
        int l_bitrate = 0;
        // The path goes in as UTF-8 bytes; a false return leaves the outputs unread and gives
        // "none".
        if (!l_scanner.ScanMP3(i_path.toUtf8().toStdString(), l_version, l_mode, l_frequency, l_isVBR, l_bitrate))
            return "none";
        return QString("%1|%2|%3|%4|%5")
            .arg(l_version)
            .arg(QString::fromStdString(l_mode))
            .arg(l_frequency)
            .arg(l_isVBR ? "vbr" : "cbr")
            .arg(l_bitrate);
    }

    bool Write(const QString& i_path, const QByteArray& i_bytes)
    {
        QFile l_file(i_path);
        // WriteOnly truncates a file already there; a short write counts as failure too.
        return l_file.open(QIODevice::WriteOnly) && l_file.write(i_bytes) == i_bytes.size();
    }

    // Ten seconds of seeded noise as a 16-bit stereo WAV at 44.1 kHz.
    QByteArray NoiseWav()
    {
        const quint32 l_rate = 44100;
        // 441000 sample frames of two 16-bit channels, so the data is 1,764,000 bytes.
        const quint32 l_samples = l_rate * 10;
        QByteArray l_data(int(l_samples * 4), '\0');
        quint32 l_seed = 12345;
        for (qsizetype l_index = 0; l_index < l_data.size(); l_index += 2)
        {
            // A fixed seed makes every run write the same noise; each step advances a linear
            // congruential generator once per 16-bit sample.
            l_seed = l_seed * 1103515245u + 12345u;
            // Bits 16 to 29 give 0 to 16383; taking 0x2000 away centres them on zero, -8192 to
            // 8191.
            qToLittleEndian<qint16>(qint16((l_seed >> 16) & 0x3FFF) - 0x2000, l_data.data() + l_index);
        }
        QByteArray l_wav("RIFF");
        auto l_u32 = [&l_wav](quint32 i_value) {
            char l_bytes[4];
            qToLittleEndian(i_value, l_bytes);
            l_wav.append(l_bytes, 4);
        };
        auto l_u16 = [&l_wav](quint16 i_value) {
            char l_bytes[2];
            qToLittleEndian(i_value, l_bytes);
            l_wav.append(l_bytes, 2);
        };
        // The RIFF size counts what follows it: "WAVE" (4), the fmt chunk (8 + 16) and the data
        // header (8) make 36, so 1,764,036 here.
        l_u32(36 + quint32(l_data.size()));
        l_wav += "WAVEfmt ";
        // A 16-byte PCM fmt chunk: format 1, two channels, the rate, the byte rate 44100 * 4 =
        // 176400, block align 4 and 16 bits per sample.
        l_u32(16);
        l_u16(1);
        l_u16(2);
        l_u32(l_rate);
        l_u32(l_rate * 4);
        l_u16(4);
        l_u16(16);
        l_wav += "data";
        l_u32(quint32(l_data.size()));
        return l_wav + l_data;
    }

    QString Run(const QString& i_program, const QStringList& i_arguments, bool* op_ok)
    {
        QProcess l_process;
        l_process.start(i_program, i_arguments);
        *op_ok = l_process.waitForFinished(60000) && l_process.exitStatus() == QProcess::NormalExit
            && l_process.exitCode() == 0;
        // Standard output is returned even on failure, trimmed of the trailing newline.
        return QString::fromUtf8(l_process.readAllStandardOutput()).trimmed();
    }

    // The sampling-rate index that a header codes for a rate in hertz.
    int RateIndex(int i_version, int i_hertz)
    {
        const int l_rates1[3] = {44100, 48000, 32000};
        const int l_rates2[3] = {22050, 24000, 16000};
        for (int l_index = 0; l_index < 3; ++l_index)
            if ((i_version == 1 ? l_rates1 : l_rates2)[l_index] == i_hertz)
                return l_index;
        return -1;
    }
}

class TestMP3Scanner : public QObject
{
    Q_OBJECT

private:
    // Holds every file the tests write; the WAV written by the first lame row stays here for the
    // later rows.
    QTemporaryDir m_dir;

private slots:
    void headers_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("result");

        // 128 kbit/s is index 9 of MPEG-1, 160 index 10, 192 index 11.
        QTest::newRow("99 % one bitrate is constant")
            << Frames(198, Header(3, 9)) + Frames(2, Header(3, 10)) << "1|joint stereo|0|cbr|128";
        QTest::newRow("98.5 % truncates to 98: variable")
            << Frames(197, Header(3, 9)) + Frames(3, Header(3, 10)) << "1|joint stereo|0|vbr|128";
        // 150 frames at 128 and 50 at 192 average (19200 + 9600) / 200 = 144.
        QTest::newRow("the average is truncated")
            << Frames(150, Header(3, 9)) + Frames(50, Header(3, 11)) << "1|joint stereo|0|vbr|144";
        // MPEG-2 index 8 is 64 kbit/s.
        QTest::newRow("equal MPEG-1 and MPEG-2 choose 2")
            << Frames(100, Header(3, 9)) + Frames(100, Header(2, 8)) << "2|joint stereo|0|cbr|64";
        // 100 MPEG-2.5 frames outvote 50 MPEG-1 ones, and an MPEG-2.5 choice yields no result.
        QTest::newRow("MPEG-2.5 majority fails") << Frames(100, Header(0, 9)) + Frames(50, Header(3, 9)) << "none";
        QTest::newRow("MPEG-2.5 equal to the chosen version fails")
            << Frames(50, Header(0, 9)) + Frames(50, Header(3, 9)) << "none";
        // Version is counted before the layer test: Layer II headers of MPEG-2.5 still
        // outvote Layer III ones of MPEG-1.
        QTest::newRow("other layers count for the version")
            << Frames(60, Header(0, 9, 0, 1, 1, 2)) + Frames(50, Header(3, 9)) << "none";
        QTest::newRow("ties of protection choose 0, of mode the higher")
            << Frames(50, Header(3, 9, 0, 1, 0)) + Frames(50, Header(3, 10, 0, 2, 1)) << "none";
        QTest::newRow("tied modes choose the higher, matching only it")
            << Frames(50, Header(3, 9, 0, 1, 1)) + Frames(50, Header(3, 10, 0, 3, 1)) << "1|mono|0|cbr|160";
        QTest::newRow("tied rates choose the higher index")
            << Frames(50, Header(3, 9, 1)) + Frames(50, Header(3, 10, 2)) << "1|joint stereo|2|cbr|160";
        QTest::newRow("bitrate index 0 and 15 count but match nothing")
            << Frames(100, Header(3, 0)) + Frames(100, Header(3, 15)) << "none";
        QTest::newRow("empty file") << QByteArray() << "none";
        // Plain ASCII text holds no 0xFF byte, so no sync is ever found.
        QTest::newRow("text") << QByteArray("Hello, this is not audio at all.\n").repeated(100) << "none";
        // A header needs position + 4 below the file size.
        QTest::newRow("a header at the very end") << QByteArray(10, '\x11') + Header(3, 9) << "none";
        // The header starts at 10 and 10 + 4 = 14 is not below the 14-byte size; one byte more
        // makes the size 15 and the header counts.
        QTest::newRow("one filler byte after it") << QByteArray(10, '\x11') + Header(3, 9) + QByteArray(1, '\x11')
                                                  << "1|joint stereo|0|cbr|128";

        // The fourth byte at the last position of the first block: not seen.
        QByteArray l_edge(70000, '\x11');
        // Bytes 65532 to 65535 are the last four of the first 65536-byte block.
        l_edge.replace(65532, 4, Header(3, 9));
        QTest::newRow("header ending on the last byte of a block") << l_edge << "none";
        l_edge = QByteArray(70000, '\x11');
        // Ending at byte 65534, the header leaves one byte of the block after it and is found.
        l_edge.replace(65531, 4, Header(3, 9));
        QTest::newRow("the same header one byte earlier") << l_edge << "1|joint stereo|0|cbr|128";
        QTest::newRow("a header that crosses into the next block")
            << QByteArray(65534, '\x11') + Header(3, 9) + QByteArray(100, '\x11') << "none";
    }

    void headers()
    {
        QFETCH(QByteArray, bytes);
        // Each row writes its own file, named after its tag with '%' replaced.
        const QString l_path = m_dir.filePath(QString("h%1.mp3").arg(QTest::currentDataTag()).replace('%', 'p'));
        QVERIFY(Write(l_path, bytes));
        QTEST(Scan(l_path), "result");
    }

    void missingAndSpecialFiles()
    {
        QCOMPARE(Scan(m_dir.filePath("absent.mp3")), QString("none"));
        // A directory path gives "none" like a missing file.
        QCOMPARE(Scan(m_dir.path()), QString("none"));
        // A FIFO would block the open until a writer comes.
        const QString l_fifo = m_dir.filePath("fifo.mp3");
        QVERIFY(QProcess::execute("mkfifo", {l_fifo}) == 0);
        // Reaching this comparison at all shows the scan returned instead of waiting for a writer.
        QCOMPARE(Scan(l_fifo), QString("none"));
    }

    // The signal carries the request's string unchanged; after Quit nothing answers.
    void requestsAndQuit()
    {
        // A non-ASCII name, so the request string differs from the path as QString holds it.
        const QString l_path = m_dir.filePath(QString::fromUtf8("caf\xc3\xa9.mp3"));
        QVERIFY(Write(l_path, Frames(10, Header(3, 9)) + "xxxx"));
        // The folder scan's packing: the UTF-8 bytes one per character.
        const QString l_request = QString::fromLatin1(l_path.toUtf8());

        QThread l_thread;
        MP3Scanner l_scanner;
        l_thread.start();
        // The scanner is moved only after the thread runs; the queued invocation by name then
        // executes on that thread.
        l_scanner.moveToThread(&l_thread);
        QSignalSpy l_spy(&l_scanner, &MP3Scanner::MP3Scanned);
        QMetaObject::invokeMethod(&l_scanner, "OnMP3ScanRequired", Qt::QueuedConnection, Q_ARG(QString, l_request));
        QVERIFY(l_spy.wait(kPatientWaitMs));
        QCOMPARE(l_spy.size(), 1);
        QCOMPARE(l_spy[0][0].toString(), l_request);
        // Argument 1 is the MPEG version, 2 the mode, 5 the bitrate; 3 and 4 are not checked here.
        QCOMPARE(l_spy[0][1].toInt(), 1);
        QCOMPARE(l_spy[0][2].toString(), QString("joint stereo"));
        QCOMPARE(l_spy[0][5].toInt(), 128);

        l_scanner.Quit();
        for (int l_index = 0; l_index < 3; ++l_index)
            QMetaObject::invokeMethod(&l_scanner, "OnMP3ScanRequired", Qt::QueuedConnection, Q_ARG(QString, l_request));
        // The thread handles its queue in order: once this returns, the three ran.
        QMetaObject::invokeMethod(&l_scanner, [] {}, Qt::BlockingQueuedConnection);
        // Delivers any emission still queued towards this thread before the count is read.
        QCoreApplication::processEvents();
        QCOMPARE(l_spy.size(), 1);
        l_thread.quit();
        // A QThread destroyed while running aborts the program, so it is stopped and joined before
        // the locals go out of scope.
        l_thread.wait();
    }

    void lameFiles_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("vbr");
        QTest::addColumn<bool>("scanned");

        QTest::newRow("CBR 128 joint stereo") << QStringList{"-b", "128", "-m", "j"} << false << true;
        QTest::newRow("mono 64") << QStringList{"-b", "64", "-m", "m"} << false << true;
        QTest::newRow("VBR -V 2") << QStringList{"-V", "2"} << true << true;
        QTest::newRow("22.05 kHz CBR") << QStringList{"--resample", "22.05", "-b", "64"} << false << true;
        QTest::newRow("22.05 kHz VBR") << QStringList{"--resample", "22.05", "-V", "4"} << true << true;
        QTest::newRow("16 kHz mono") << QStringList{"--resample", "16", "-m", "m", "-b", "32"} << false << true;
        // MPEG-2.5: never a result.
        QTest::newRow("8 kHz") << QStringList{"--resample", "8", "-b", "16"} << false << false;
    }

    void lameFiles()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, vbr);
        QFETCH(bool, scanned);
        // Both tools are needed: lame makes the file and mediainfo gives the values it is checked
        // against.
        if (QStandardPaths::findExecutable("lame").isEmpty() || QStandardPaths::findExecutable("mediainfo").isEmpty())
            QSKIP("lame and mediainfo come with scripts/deps");

        const QString l_wav = m_dir.filePath("noise.wav");
        if (!QFile::exists(l_wav))
            QVERIFY(Write(l_wav, NoiseWav()));
        // Each row writes its own MP3, named after its tag with blanks replaced.
        const QString l_mp3 = m_dir.filePath(QString(QTest::currentDataTag()).replace(' ', '_') + ".mp3");
        bool l_ok = false;
        Run("lame", QStringList{"--quiet"} + options + QStringList{l_wav, l_mp3}, &l_ok);
        QVERIFY(l_ok);

        const QString l_result = Scan(l_mp3);
        if (!scanned)
        {
            QCOMPARE(l_result, QString("none"));
            return;
        }
        const QStringList l_fields = l_result.split('|');
        QCOMPARE(l_fields.size(), 5);

        // The template asks mediainfo for five '|'-separated audio fields: version, mode,
        // channels, sampling rate and bitrate.
        const QString l_info = Run("mediainfo", {"--Inform=Audio;%Format_Version%|%Format_Settings_Mode%|%Channel(s)%|%SamplingRate%|%BitRate%", l_mp3}, &l_ok);
        QVERIFY(l_ok);
        const QStringList l_expected = l_info.split('|');
        QCOMPARE(l_expected.size(), 5);
        // The last space-separated word of the version field is read as the version number.
        const int l_version = l_expected[0].section(' ', -1).toInt();
        QCOMPARE(l_fields[0].toInt(), l_version);
        // mediainfo names no mode for one channel.
        const QString l_mode = l_expected[2] == "1" ? QString("mono") : l_expected[1].toLower();
        QCOMPARE(l_fields[1], l_mode);
        // The scanner reports the rate as an index, so mediainfo's hertz are mapped through
        // RateIndex; for 22050 Hz with version 2 that is 0.
        QCOMPARE(l_fields[2].toInt(), RateIndex(l_version, l_expected[3].toInt()));
        QCOMPARE(l_fields[3], QString(vbr ? "vbr" : "cbr"));
        // mediainfo gives bits per second: 128000 becomes 128.0 kbit/s.
        const double l_kbits = l_expected[4].toDouble() / 1000.0;
        if (vbr)
            QVERIFY2(qAbs(l_fields[4].toInt() - l_kbits) <= 1.0, qPrintable(l_result + " / " + l_info));
        else
            QCOMPARE(l_fields[4].toInt(), qRound(l_kbits));
    }
};

QTEST_GUILESS_MAIN(TestMP3Scanner)
#include "tst_mp3scanner.moc"
