#pragma once

#include <QString>
#include <QWidget>

#include <deque>
#include <map>

#include "data/Data.h"
#include "data/Log.h"

class Ui_DiagnosticsForm;
class QTextBrowser;

// The diagnostics page of the main window: "Logs" holds one text browser per log
// area, made on the area's first line of the run; "Tracked Users" lists the users
// the server connection watches, with their online state.
//
// There is one per process: its constructor declares the item types "log" and
// "log_widget", and Init declares "track_user_node", so a second form (or a second
// Init) stops the program.
class DiagnosticsForm : public QWidget, public DataHandler, public LogSink
{
    Q_OBJECT

public:
    explicit DiagnosticsForm(QWidget* ip_parent = nullptr);
    ~DiagnosticsForm() override;

    // Needs the server connection's types "user", "is_tracked" and "is_online".
    void Init();

    // The same as the free Log: the line goes to its tab and to the area's file.
    void Log(QString i_log, int i_level, QString i_text, ItemPtr i_item);

    // Called by the log for every line.
    void ShowLogLine(const QString& i_log, const QString& i_line) override;

    // Handlers of the "Tracked Users" table, each called with a "user" item.
    void OnUserTracked(Item* ip_user);
    void OnUserUntracked(Item* ip_user);
    void OnUserOnline(Item* ip_user);
    void OnUserOffline(Item* ip_user);

    // A tab keeps at most this many of its latest lines, and of their characters.
    // Peers can make the client log without end, and a tab must not grow for as
    // long as the program runs.
    static constexpr int MAXIMUM_LINES_PER_TAB = 20000;
    static constexpr qsizetype MAXIMUM_CHARACTERS_PER_TAB = 4000000;
    // The character bound in force; tests lower it.
    static qsizetype s_maximumCharactersPerTab;

    // Shows now the lines that wait for the next turn of the event loop. A tab
    // takes the lines of one turn in one edit: a tab that has been shown lays
    // itself out again after every edit, and a flood of lines one edit each would
    // hold the window for seconds.
    void FlushLogLines();

    // The browser of a log area, made with its tab on first use.
    QTextBrowser* GetAreaBrowser(const QString& i_log);

    Ui_DiagnosticsForm* ui;

private:
    void SetOnlineText(Item* ip_user, const char* ip_text);
    void RegisterTrackedUserPaths();

    Type* mp_logType = nullptr;
    Type* mp_logWidgetType = nullptr;
    Type* mp_trackUserNodeType = nullptr;

    // The lines of a tab that wait for the flush, bounded as the tab is: older
    // ones would only be dropped from it.
    struct PendingLines
    {
        std::deque<QString> m_lines;
        qsizetype m_characters = 0;
    };
    std::map<QTextBrowser*, PendingLines> m_pendingLines;
    bool m_flushScheduled = false;
};

extern DiagnosticsForm* diagnosticsForm;
