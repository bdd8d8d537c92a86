#include "data/Log.h"

#include "platform/Paths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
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
