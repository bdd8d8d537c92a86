#include "data/gui/DiagnosticsForm.h"

#include "ui_DiagnosticsForm.h"

#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTreeWidgetItem>

DiagnosticsForm* diagnosticsForm = nullptr;

namespace
{
    // Appends the line as a new paragraph of plain text. QTextEdit::append would
    // guess rich text from any tag in the line, and lines carry names and texts from
    // the network: markup there could load local files into the view (an image
    // source) and would fold the indentation.
    void AppendPlainLine(QTextBrowser* ip_browser, const QString& i_line)
    {
        QScrollBar* lp_bar = ip_browser->verticalScrollBar();
        bool l_atBottom = lp_bar->value() >= lp_bar->maximum();
        QTextDocument* lp_document = ip_browser->document();
        QTextCursor l_cursor(lp_document);
        l_cursor.beginEditBlock();
        l_cursor.movePosition(QTextCursor::End);
        if (!lp_document->isEmpty())
            l_cursor.insertBlock();
        l_cursor.insertText(i_line);
        // Full, the tab drops its oldest tenth at once: cutting one line per new line
        // would lay the whole tab out again for every line.
        if (lp_document->blockCount() > DiagnosticsForm::MAXIMUM_LINES_PER_TAB)
        {
            int l_drop = lp_document->blockCount() - DiagnosticsForm::MAXIMUM_LINES_PER_TAB * 9 / 10;
            QTextCursor l_front(lp_document);
            l_front.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, l_drop);
            l_front.removeSelectedText();
        }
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

void DiagnosticsForm::ShowLogLine(const QString& i_log, const QString& i_line)
{
    AppendPlainLine(GetAreaBrowser(i_log), i_line);
}

// The area's browser, made with its tab (the last one) on the area's first line.
QTextBrowser* DiagnosticsForm::GetAreaBrowser(const QString& i_log)
{
    ItemPtr l_log = mp_logType->GetItem(i_log.toLatin1().toStdString());
    ItemPtr l_widget = l_log.HasItem("log_widget");
    if (!l_widget.IsNull())
        return l_widget.AsPointer<QTextBrowser>();
    QTextBrowser* lp_browser = new QTextBrowser(this);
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
