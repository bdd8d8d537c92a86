#pragma once

#include "data/Data.h"

#include <QString>

// The program-wide diagnostics call. The line is "[" + local time (Qt::TextDate)
// + "] " + three spaces per level above 1 + text; it goes to the registered sink
// (the diagnostics view, when there is one) and is appended to the area's file
// area + ".log" in the log folder, which is never created here. The item names
// what the line is about; it does not change the line.
void Log(QString i_log, int i_level, QString i_text, ItemPtr i_item = ItemPtr());

// Whether a line logged now would go anywhere: a sink is registered or the log
// folder exists. Callers may skip building the text of a line when it is false;
// Log itself formats nothing then.
bool LogIsTaken();

// Receives every line as it is logged (the diagnostics view, or a test).
class LogSink
{
public:
    virtual void ShowLogLine(const QString& i_log, const QString& i_line) = 0;

protected:
    ~LogSink() = default;
};

// One sink at a time; null to detach.
void SetLogSink(LogSink* ip_sink);
LogSink* GetLogSink();

// The folder the area files go to: by default the platform's log folder.
void SetLogFolder(const QString& i_folder);
QString GetLogFolder();
