// Cost of the log call, which opens, appends to and closes its area's file for every
// line: 10k lines through Log, set against the same lines (stamp included) written
// to one file that stays open, measured in the same run. Then the same lines with
// no sink and no log folder, where nothing would take them, against building their
// texts alone.

#include "BenchSupport.h"

#include "data/Log.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace BenchSupport;

namespace
{
    const int g_lines = 10000;
}

int main()
{
    QTemporaryDir l_dir;
    if (!l_dir.isValid())
    {
        std::fprintf(stderr, "log_bench: no temporary folder\n");
        return 1;
    }
    SetLogFolder(l_dir.path());

    double l_logMs = BestTime(3, [] {
        for (int l_index = 0; l_index < g_lines; ++l_index)
            Log("Peer Messenger", 1 + l_index % 3, LogLineText(l_index));
    });

    QString l_keptPath = l_dir.path() + "/kept-open.log";
    double l_keptMs = BestTime(3, [&] {
        QFile l_file(l_keptPath);
        if (!l_file.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        for (int l_index = 0; l_index < g_lines; ++l_index)
        {
            QString l_text = LogLineText(l_index);
            for (int l_level = 1 + l_index % 3; l_level > 1; --l_level)
                l_text.prepend("   ");
            QString l_line = "[" + QDateTime::currentDateTime().toString(Qt::TextDate) + "] " + l_text;
            l_file.write(l_line.toLatin1() + "\n");
        }
    });

    std::printf("%d lines through Log (open, append, close per line): %.1f ms (%.2f us/line)\n", g_lines, l_logMs,
                l_logMs * 1000 / g_lines);
    std::printf("%d lines to one kept-open file:                      %.1f ms (%.2f us/line)\n", g_lines, l_keptMs,
                l_keptMs * 1000 / g_lines);
    std::printf("ratio Log / kept-open file: %.2f\n", l_logMs / l_keptMs);

    SetLogFolder(l_dir.path() + "/absent");
    volatile qsizetype l_sink = 0;
    double l_untakenMs = BestTime(5, [] {
        for (int l_index = 0; l_index < g_lines; ++l_index)
            Log("Peer Messenger", 1 + l_index % 3, LogLineText(l_index));
    });
    double l_textMs = BestTime(5, [&] {
        for (int l_index = 0; l_index < g_lines; ++l_index)
            l_sink = l_sink + LogLineText(l_index).size();
    });
    std::printf("%d lines that nothing takes (no sink, no folder):   %.2f ms (%.3f us/line)\n", g_lines, l_untakenMs,
                l_untakenMs * 1000 / g_lines);
    std::printf("%d texts built alone:                              %.2f ms (%.3f us/line)\n", g_lines, l_textMs,
                l_textMs * 1000 / g_lines);
    std::printf("ratio untaken Log / text alone: %.2f\n", l_untakenMs / l_textMs);
    return 0;
}
