#pragma once

// The chat logs of room tabs and private tabs: how their lines are built and how a
// log is kept from growing without bound.

#include <QString>

#include <optional>
#include <string>

class QLineEdit;
class QTextBrowser;

// A log whose HTML holds more than this many characters is cut before its next line.
inline constexpr qsizetype DEFAULT_CHAT_LOG_MAX_HTML = 250000;
// How much a cut drops from the front, before the rest of the line it ends in.
inline constexpr qsizetype DEFAULT_CHAT_LOG_CUT = 50000;
// The bound and the cut of every chat log, one pair for the process; tests lower
// them, so that a log of a few dozen lines is cut, and set the defaults back.
void SetChatLogBound(qsizetype i_maxHtml, qsizetype i_cut);
qsizetype ChatLogMaxHtml();
qsizetype ChatLogCut();

// The HTML to rebuild a log from before its next line, or nothing when the log of
// that HTML may simply grow.
std::optional<QString> TrimmedChatHtml(const QString& i_html);

// A line another user sent, name and text as received: both are escaped byte for
// byte, then the whole line is read as UTF-8.
QString ReceivedChatLine(const std::string& i_user, const std::string& i_text);
// A line the user typed, under the user's own name; neither goes through bytes.
QString OwnChatLine(const QString& i_name, const QString& i_text);
// A line of the tab's own, in another colour.
QString StatusChatLine(const std::string& i_text);

// Appends a chat line, first cutting the oldest part of the log when it is over
// the bound.
void AppendChatLine(QTextBrowser* ip_log, const QString& i_line);
// Appends a line of the tab's own: it never cuts the log, but the next chat line
// counts it.
void AppendStatusLine(QTextBrowser* ip_log, const QString& i_line);

// The text of an input line when it can go out now; empty when there is none or
// while not logged in, so that what the user typed stays in the input rather than
// being dropped unseen.
QString LineToSend(const QLineEdit* ip_input);
