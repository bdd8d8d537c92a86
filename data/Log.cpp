#include "data/Log.h"

#include "data/Utils.h"
#include "platform/Paths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <set>

namespace
{
    LogSink* sp_sink = nullptr;
    QString s_folder;
    bool s_folderSet = false;
    // Areas that have logged in this run: their file gets the run's header once.
    std::set<QString> s_startedAreas;

    // Whether the log folder exists, looked at again at most once a second: a
    // folder made while the client runs starts taking lines within that second.
    bool s_folderExists = false;
    std::chrono::steady_clock::time_point s_folderChecked;
    bool s_folderKnown = false;

    bool FolderExists()
    {
        const auto l_now = std::chrono::steady_clock::now();
        if (!s_folderKnown || l_now - s_folderChecked >= std::chrono::seconds(1))
        {
            s_folderExists = QFileInfo(GetLogFolder()).isDir();
            s_folderChecked = l_now;
            s_folderKnown = true;
        }
        return s_folderExists;
    }

    // The start of i_text that fits before i_mark within the bound, then the mark;
    // a pair of surrogates at the cut stays whole or goes whole.
    QString CutText(const QString& i_text, const QString& i_mark)
    {
        qsizetype l_keep = std::clamp<qsizetype>(MAXIMUM_LOG_TEXT_LENGTH - i_mark.size(), 0, i_text.size());
        if (l_keep > 0 && l_keep < i_text.size() && i_text[l_keep - 1].isHighSurrogate() && i_text[l_keep].isLowSurrogate())
            --l_keep;
        return i_text.left(l_keep) + i_mark;
    }

    QString CharactersMark(qsizetype i_characters)
    {
        return QString("... [cut, %1 characters in all]").arg(CommafyNumber(i_characters));
    }
}

QString LogTextWithUtf8(const QString& i_head, const std::string& i_bytes)
{
    const QString l_bytesMark = QString("... [cut, a text of %1 bytes]").arg(CommafyNumber(qint64(i_bytes.size())));
    if (i_head.size() + l_bytesMark.size() > MAXIMUM_LOG_TEXT_LENGTH)
        return CutText(i_head, QString("... [cut, %1 characters and a text of %2 bytes]")
                                   .arg(CommafyNumber(i_head.size()), CommafyNumber(qint64(i_bytes.size()))));
    // A character of the line takes at most four bytes, and a byte that is no UTF-8
    // becomes one character: this many bytes fill the room left after the head.
    const std::size_t l_room = std::size_t(MAXIMUM_LOG_TEXT_LENGTH - i_head.size());
    std::size_t l_take = std::min(i_bytes.size(), 4 * l_room + 4);
    // Ending inside a character would add a replacement character that is not in
    // the text; a character has at most three bytes after its first.
    for (int l_step = 0; l_step < 3 && l_take < i_bytes.size() && l_take > 0 && (uchar(i_bytes[l_take]) & 0xC0) == 0x80; ++l_step)
        --l_take;
    const QString l_text = i_head + QString::fromUtf8(i_bytes.data(), qsizetype(l_take));
    if (l_take == i_bytes.size() && l_text.size() <= MAXIMUM_LOG_TEXT_LENGTH)
        return l_text;
    return CutText(l_text, l_bytesMark);
}

bool LogIsTaken()
{
    return sp_sink != nullptr || FolderExists();
}

void SetLogSink(LogSink* ip_sink)
{
    sp_sink = ip_sink;
}

LogSink* GetLogSink()
{
    return sp_sink;
}

void SetLogFolder(const QString& i_folder)
{
    s_folder = i_folder;
    s_folderSet = true;
    s_folderKnown = false;
}

QString GetLogFolder()
{
    if (!s_folderSet)
        SetLogFolder(platform::LogFolderPath());
    return s_folder;
}

void Log(QString i_log, int i_level, QString i_text, ItemPtr)
{
    // Nothing would take the line: no stamp, no text, no file to open. The area's
    // first line has still passed, so a folder made later gets no run header.
    if (!LogIsTaken())
    {
        s_startedAreas.insert(i_log);
        return;
    }
    // Cut here, so that the tab and the file show the same line.
    if (i_text.size() > MAXIMUM_LOG_TEXT_LENGTH)
        i_text = CutText(i_text, CharactersMark(i_text.size()));
    for (int l_level = i_level; l_level > 1; --l_level)
        i_text.prepend("   ");
    QString l_stamp = QDateTime::currentDateTime().toString(Qt::TextDate);
    QString l_line = "[" + l_stamp + "] " + i_text;

    if (sp_sink)
        sp_sink->ShowLogLine(i_log, l_line);

    bool l_first = s_startedAreas.insert(i_log).second;
    QString l_folder = GetLogFolder();
    if (!l_folder.endsWith('/'))
        l_folder += '/';
    QFile l_file(l_folder + i_log + ".log");
    // Opening in append mode creates the file, never the folder.
    if (!l_file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    if (l_first)
        l_file.write(("* Logging started at " + l_stamp).toLatin1() + "\n");
    l_file.write(l_line.toLatin1() + "\n");
}
