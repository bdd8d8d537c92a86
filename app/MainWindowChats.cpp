// The private-chat tabs: one per user, found again through the user's item, opened
// by the user or by an incoming message, closed by the tab's close button. Tabs that
// messages open have a ceiling: strangers can message us by the thousand, and past
// it a message from a new sender is logged and counted in one notice instead of
// opening a tab.

#include "app/MainWindow.h"
#include "app/EventToolBar.h"
#include "app/FocusWidgetAndParents.h"

#include "ui_MainWindow.h"

#include "data/Log.h"
#include "data/Utils.h"
#include "data/gui/DiagnosticsForm.h"
#include "social/ChatForm.h"
#include "views/TabText.h"

#include <QTextBrowser>

#include <algorithm>
#include <functional>

int MainWindow::s_maximumMessageOpenedChats = MainWindow::MAXIMUM_MESSAGE_OPENED_CHATS;
const char* const MainWindow::CHAT_LOG_AREA = "Private Chat";

namespace
{
    QString Text(const std::string& i_bytes)
    {
        return QString::fromLatin1(i_bytes.data(), qsizetype(i_bytes.size()));
    }

    // A sender's name is the server's to choose, up to 128 KiB: beyond this many bytes
    // the line keeps its start and its length, and leaves room for the text.
    constexpr std::size_t MAXIMUM_LOGGED_NAME_BYTES = 256;

    QString LoggedName(const std::string& i_user)
    {
        if (i_user.size() <= MAXIMUM_LOGGED_NAME_BYTES)
            return Text(i_user);
        return Text(i_user.substr(0, MAXIMUM_LOGGED_NAME_BYTES)) +
               QString("... [a name of %1 bytes]").arg(CommafyNumber(qint64(i_user.size())));
    }

    QString Counted(int i_count, const char* ip_one, const char* ip_many)
    {
        return QString::number(i_count) + ' ' + (i_count == 1 ? ip_one : ip_many);
    }
}

ChatForm* MainWindow::GetChatForm(std::string i_user)
{
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    ItemPtr l_widget = l_user.HasItem("user_chat_widget");
    if (!l_widget.IsNull())
        return l_widget.AsPointer<ChatForm>();
    return MakeChatForm(i_user, false);
}

ChatForm* MainWindow::MakeChatForm(const std::string& i_user, bool i_byMessage)
{
    ChatForm* lp_form = new ChatForm(i_user, this);
    ui->chatTabControl->addTab(lp_form, LiteralTabText(Text(i_user)));
    ItemPtr(d.GetType("user")->GetItem(i_user)).Connect(d.GetType("user_chat_widget")->GetItem(lp_form));
    if (i_byMessage)
    {
        m_messageOpenedChats.insert(lp_form);
        // However the tab goes, it no longer counts; only its address is left then.
        connect(lp_form, &QObject::destroyed, this, [this](QObject* ip_form) { m_messageOpenedChats.erase(ip_form); });
    }
    return lp_form;
}

void MainWindow::OpenChatForm(std::string i_user)
{
    FocusWidgetAndParents(GetChatForm(std::move(i_user)));
}

void MainWindow::OnPrivateChat(std::string i_user, std::string i_chat, time_t, bool)
{
    // The server has the message either way: it is acknowledged after this returns.
    ItemPtr l_widget = ItemPtr(d.GetType("user")->GetItem(i_user)).HasItem("user_chat_widget");
    ChatForm* lp_form = nullptr;
    if (!l_widget.IsNull())
        lp_form = l_widget.AsPointer<ChatForm>();
    else if (m_messageOpenedChats.size() < std::size_t(std::max(0, s_maximumMessageOpenedChats)))
        lp_form = MakeChatForm(i_user, true);
    if (lp_form == nullptr)
    {
        RefuseChat(i_user, i_chat);
        return;
    }
    lp_form->AddChat(std::move(i_chat));
}

void MainWindow::RefuseChat(const std::string& i_user, const std::string& i_chat)
{
    QWidget* lp_log = nullptr;
    if (eventToolBar != nullptr && diagnosticsForm != nullptr)
        lp_log = diagnosticsForm->GetAreaBrowser(CHAT_LOG_AREA);
    // The notice counts what the user has not seen since it last left the bar: once
    // it has been clicked, or the log itself shown, the count starts again.
    const bool l_onBar = lp_log != nullptr && eventToolBar->HasEvent(lp_log);
    if (!l_onBar)
    {
        m_refusedChatMessages = 0;
        m_refusedChatSenders.clear();
        m_refusedChatSendersCapped = false;
    }
    ++m_refusedChatMessages;
    // Senders are told apart by a digest of their names, which may be long: two
    // names that share one are counted once, which only lowers the count.
    const std::size_t l_sender = std::hash<std::string>{}(i_user);
    if (m_refusedChatSenders.size() < MAXIMUM_COUNTED_SENDERS)
        m_refusedChatSenders.insert(l_sender);
    else if (m_refusedChatSenders.count(l_sender) == 0)
        m_refusedChatSendersCapped = true;

    // Only the start of the text that the line can show is converted.
    Log(CHAT_LOG_AREA, 1, LogTextWithUtf8(QString("Message from %1 not shown, too many chat tabs: ").arg(LoggedName(i_user)), i_chat));

    if (lp_log == nullptr)
        return;
    if (l_onBar)
    {
        if (m_refusedChatNoticeTimer.isActive())
            m_refusedChatNoticeStale = true;
        else
            ShowRefusedChatCount();
        return;
    }
    // Chat buttons can fill the bar well past the window's width: the notice goes
    // first so that it never hides behind the overflow. Showing the log takes it
    // away as a click does.
    lp_log->installEventFilter(this);
    mp_refusedChatLog = lp_log;
    eventToolBar->AddEventInFront(RefusedChatNotice(), ":/icons/chat_icon", lp_log);
}

QString MainWindow::RefusedChatNotice() const
{
    return QString("Not shown: %1 from %2%3 (too many chat tabs)")
        .arg(Counted(m_refusedChatMessages, "message", "messages"), m_refusedChatSendersCapped ? "at least " : "",
             Counted(int(m_refusedChatSenders.size()), "user", "users"));
}

void MainWindow::ShowRefusedChatCount()
{
    m_refusedChatNoticeStale = false;
    if (eventToolBar == nullptr || mp_refusedChatLog.isNull())
        return;
    eventToolBar->SetEventText(mp_refusedChatLog, RefusedChatNotice());
    m_refusedChatNoticeTimer.start();
}

void MainWindow::OnChatTabClosed(int i_index)
{
    // The user as the form knows it: the tab's title has its "&" doubled.
    auto* lp_form = qobject_cast<ChatForm*>(ui->chatTabControl->widget(i_index));
    if (lp_form == nullptr)
        return;
    // Closed by the user: it no longer counts against the ceiling, now.
    m_messageOpenedChats.erase(lp_form);
    ItemPtr l_user = d.GetType("user")->GetItem(lp_form->GetUser());
    ItemPtr l_widget = l_user.HasItem("user_chat_widget");
    if (l_widget.IsNull())
        return;
    // The tab goes when the form does; the item goes now, so that the next message
    // of the user opens a new tab.
    l_widget.AsPointer<ChatForm>()->deleteLater();
    l_widget.Remove();
}
