#pragma once

#include "data/Data.h"

#include <QString>

// The program-wide diagnostics call. The line is "[" + local time (Qt::TextDate)
// + "] " + three spaces per level above 1 + text; it goes to the registered sink
// (the diagnostics view, when there is one) and is appended to the area's file
// area + ".log" in the log folder, which is never created here. The item names
// what the line is about; it does not change the line.
void Log(QString i_log, int i_level, QString i_text, ItemPtr i_item = ItemPtr());

// A line's text keeps at most this many characters (UTF-16 code units), its mark
// included: a longer text keeps its start, never half of a character, and ends with
// a mark that gives its full length ("... [cut, 131,046 characters in all]"). Texts
// from the network can be of any length, and every line goes to a tab and a file.
constexpr qsizetype MAXIMUM_LOG_TEXT_LENGTH = 1000;

// i_head followed by the UTF-8 text i_bytes, as a line's text within the bound, for
// a caller that holds a long text as bytes: only the start of i_bytes that the line
// can show is converted. A cut text ends with a mark that gives the length of
// i_bytes in bytes ("... [cut, a text of 131,000 bytes]"), and that of i_head too
// when the cut falls inside it.
QString LogTextWithUtf8(const QString& i_head, const std::string& i_bytes);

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
