#include "data/gui/DiagnosticsForm.h"

#include "ui_DiagnosticsForm.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTreeWidgetItem>

DiagnosticsForm* diagnosticsForm = nullptr;

qsizetype DiagnosticsForm::s_maximumCharactersPerTab = DiagnosticsForm::MAXIMUM_CHARACTERS_PER_TAB;

namespace
{
    // Drops the oldest lines of a tab past either bound, down to nine tenths of
    // that bound at once: cutting one line per new line would lay the whole tab out
    // again for every line. The newest line stays.
    void DropOldestLines(QTextDocument* ip_document)
    {
        const int l_lines = ip_document->blockCount();
        const qsizetype l_characters = ip_document->characterCount();
        const qsizetype l_maxCharacters = DiagnosticsForm::s_maximumCharactersPerTab;
        if (l_lines <= DiagnosticsForm::MAXIMUM_LINES_PER_TAB && l_characters <= l_maxCharacters)
            return;
        const int l_keepLines = l_lines > DiagnosticsForm::MAXIMUM_LINES_PER_TAB ? DiagnosticsForm::MAXIMUM_LINES_PER_TAB * 9 / 10
                                                                                 : DiagnosticsForm::MAXIMUM_LINES_PER_TAB;
        const qsizetype l_keepCharacters = l_characters > l_maxCharacters ? l_maxCharacters / 10 * 9 : l_maxCharacters;
        int l_drop = 0;
        qsizetype l_left = l_characters;
        for (QTextBlock l_block = ip_document->begin(); l_block.isValid() && l_drop < l_lines - 1; l_block = l_block.next())
        {
            if (l_lines - l_drop <= l_keepLines && l_left <= l_keepCharacters)
                break;
            l_left -= l_block.length();
            ++l_drop;
        }
        QTextCursor l_front(ip_document);
        l_front.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, l_drop);
        l_front.removeSelectedText();
    }

    // Appends the lines as new paragraphs of plain text, in one edit.
    // QTextEdit::append would guess rich text from any tag in a line, and lines
    // carry names and texts from the network: markup there could load local files
    // into the view (an image source) and would fold the indentation.
    void AppendPlainLines(QTextBrowser* ip_browser, const std::deque<QString>& i_lines)
    {
        QScrollBar* lp_bar = ip_browser->verticalScrollBar();
        bool l_atBottom = lp_bar->value() >= lp_bar->maximum();
        QTextDocument* lp_document = ip_browser->document();
        QTextCursor l_cursor(lp_document);
        l_cursor.beginEditBlock();
        l_cursor.movePosition(QTextCursor::End);
        for (const QString& l_line : i_lines)
        {
            if (!lp_document->isEmpty())
                l_cursor.insertBlock();
            l_cursor.insertText(l_line);
        }
        DropOldestLines(lp_document);
        l_cursor.endEditBlock();
        if (l_atBottom)
            lp_bar->setValue(lp_bar->maximum());
    }
}

DiagnosticsForm::DiagnosticsForm(QWidget* ip_parent) : QWidget(ip_parent), ui(new Ui_DiagnosticsForm)
{
    ui->setupUi(this);
    ui->trackedUsersTree->setColumnCount(2);
    ui->trackedUsersTree->setHeaderLabels(QStringList() << "User" << "");
    ui->trackedUsersTree->setColumnWidth(0, 300);
    ui->trackedUsersTree->setColumnWidth(1, 100);

    mp_logType = d.NewType("log", true, false, true);
    mp_logWidgetType = d.NewType("log_widget", true, false, true);
    mp_logType->RelateToType(mp_logWidgetType, One, One, false);

    diagnosticsForm = this;
    SetLogSink(this);
}

DiagnosticsForm::~DiagnosticsForm()
{
    // The browsers go with the form: no line may reach them any more.
    if (GetLogSink() == this)
        SetLogSink(nullptr);
    if (diagnosticsForm == this)
        diagnosticsForm = nullptr;
    delete ui;
}

void DiagnosticsForm::Init()
{
    RegisterTrackedUserPaths();
    mp_trackUserNodeType = d.NewType("track_user_node", true, false, true);
    mp_trackUserNodeType->RelateToType(d.GetType("user"), One, One, false);
}

// The table follows the "user" items: one path per flag change, each a root of
// "user" with the flag node below it.
void DiagnosticsForm::RegisterTrackedUserPaths()
{
    struct Watch
    {
        const char* mp_flag;
        PathNodeRelation m_relation;
        void (DiagnosticsForm::*mp_handler)(Item*);
    };
    const Watch l_watches[] = {
        {"is_tracked", NewlyConnected, &DiagnosticsForm::OnUserTracked},
        {"is_tracked", NewlyDisconnected, &DiagnosticsForm::OnUserUntracked},
        {"is_online", NewlyConnected, &DiagnosticsForm::OnUserOnline},
        {"is_online", NewlyDisconnected, &DiagnosticsForm::OnUserOffline},
    };
    for (const Watch& l_watch : l_watches)
    {
        PathNode* lp_root = new PathNode(&d, "user");
        new PathNode(lp_root, l_watch.mp_flag, l_watch.m_relation);
        d.AddPathEventHandler(lp_root, AddDataHandler(new EventHandler<DiagnosticsForm, Item*>(this, l_watch.mp_handler)));
    }
}

void DiagnosticsForm::Log(QString i_log, int i_level, QString i_text, ItemPtr i_item)
{
    ::Log(i_log, i_level, i_text, i_item);
}

// The tab is made now, so that tabs come in the order of their areas' first lines;
// the line waits for the next turn of the event loop.
void DiagnosticsForm::ShowLogLine(const QString& i_log, const QString& i_line)
{
    PendingLines& l_pending = m_pendingLines[GetAreaBrowser(i_log)];
    l_pending.m_lines.push_back(i_line);
    l_pending.m_characters += i_line.size() + 1;
    while (l_pending.m_lines.size() > 1
           && (l_pending.m_lines.size() > std::size_t(MAXIMUM_LINES_PER_TAB) || l_pending.m_characters > s_maximumCharactersPerTab))
    {
        l_pending.m_characters -= l_pending.m_lines.front().size() + 1;
        l_pending.m_lines.pop_front();
    }
    if (!m_flushScheduled)
    {
        m_flushScheduled = true;
        QMetaObject::invokeMethod(this, &DiagnosticsForm::FlushLogLines, Qt::QueuedConnection);
    }
}

void DiagnosticsForm::FlushLogLines()
{
    m_flushScheduled = false;
    std::map<QTextBrowser*, PendingLines> l_pending;
    l_pending.swap(m_pendingLines);
    for (const auto& [lp_browser, l_lines] : l_pending)
        AppendPlainLines(lp_browser, l_lines.m_lines);
}

// The area's browser, made with its tab (the last one) on the area's first line.
QTextBrowser* DiagnosticsForm::GetAreaBrowser(const QString& i_log)
{
    ItemPtr l_log = mp_logType->GetItem(i_log.toLatin1().toStdString());
    ItemPtr l_widget = l_log.HasItem("log_widget");
    if (!l_widget.IsNull())
        return l_widget.AsPointer<QTextBrowser>();
    QTextBrowser* lp_browser = new QTextBrowser(this);
    // Shaping is most of the cost of laying out a line, and a log can take lines
    // by the thousand a second; scripts that need shaping still get it.
    QFont l_font = lp_browser->font();
    l_font.setStyleStrategy(QFont::PreferNoShaping);
    lp_browser->setFont(l_font);
    ui->logTabWidget->addTab(lp_browser, i_log);
    l_log.Connect(mp_logWidgetType->GetItem(lp_browser));
    return lp_browser;
}

void DiagnosticsForm::OnUserTracked(Item* ip_user)
{
    ItemPtr l_user(ip_user);
    const char* lp_state = l_user.IsConnected("is_online") ? "Online" : "Offline";
    // One row per user: a user that somehow has one already keeps it.
    ItemPtr l_node = l_user.HasItem("track_user_node");
    if (!l_node.IsNull())
    {
        l_node.AsPointer<QTreeWidgetItem>()->setText(1, lp_state);
        return;
    }
    QTreeWidgetItem* lp_row = new QTreeWidgetItem(ui->trackedUsersTree);
    std::string l_name = l_user.AsString();
    lp_row->setText(0, QString::fromLatin1(l_name.data(), qsizetype(l_name.size())));
    lp_row->setText(1, lp_state);
    l_user.Connect(mp_trackUserNodeType->GetItem(lp_row));
}

void DiagnosticsForm::OnUserUntracked(Item* ip_user)
{
    ItemPtr l_user(ip_user);
    ItemPtr l_node = l_user.HasItem("track_user_node");
    if (l_node.IsNull())
        return;
    delete l_node.AsPointer<QTreeWidgetItem>();
    l_node.Remove();
}

void DiagnosticsForm::OnUserOnline(Item* ip_user)
{
    SetOnlineText(ip_user, "Online");
}

void DiagnosticsForm::OnUserOffline(Item* ip_user)
{
    SetOnlineText(ip_user, "Offline");
}

void DiagnosticsForm::SetOnlineText(Item* ip_user, const char* ip_text)
{
    ItemPtr l_node = ItemPtr(ip_user).HasItem("track_user_node");
    if (!l_node.IsNull())
        l_node.AsPointer<QTreeWidgetItem>()->setText(1, ip_text);
}
