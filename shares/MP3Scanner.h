#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include <string>

// Reads shared MP3 files on the scan thread and derives their audio attributes by
// counting frame headers over the whole file. It touches neither the graph nor the
// manager: requests come in and results go out as queued signals.
class MP3Scanner : public QObject
{
    Q_OBJECT

public:
    MP3Scanner();

    // From then on every request still queued returns at once without a result; a
    // scan that runs is not interrupted. Called from the GUI thread.
    void Quit();

    // Scans the file whose path i_file holds as UTF-8 bytes. False, with nothing
    // reported, when the file cannot be read or holds no usable Layer III headers.
    // i_frequency is the header's sampling-rate index (0, 1 or 2), not hertz.
    bool ScanMP3(std::string i_file, int& o_mpegVersion, std::string& o_channelMode, int& o_frequency, bool& o_isVBR,
                 int& o_averageBitrate);

    // Bytes read at a time; a header must lie wholly inside one block to be seen.
    static constexpr int BLOCK_SIZE = 65536;

public slots:
    // i_file carries the path's UTF-8 bytes one per character (Latin-1), as the
    // folder scan packs it; it comes back in MP3Scanned unchanged.
    void OnMP3ScanRequired(QString i_file);

signals:
    void MP3Scanned(QString i_file, int i_mpegVersion, QString i_channelMode, int i_frequency, bool i_isVBR, int i_bitrate);

private:
    bool IsQuitting();

    bool m_quit = false;
    QMutex m_quitMutex;
};
