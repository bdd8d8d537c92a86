#include "social/ChatForm.h"

#include "social/ChatLog.h"
#include "social/Latin1.h"

#include "app/EventToolBar.h"
#include "data/Data.h"
#include "data/gui/FocusWidget.h"
#include "server/Server.h"
#include "server/Settings.h"

#include "ui_ChatForm.h"

ChatForm::ChatForm(std::string i_user, QWidget* ip_parent) : QWidget(ip_parent), ui(new Ui_ChatForm), m_user(std::move(i_user))
{
    ui->setupUi(this);
    connect(ui->chatEdit, &QLineEdit::returnPressed, this, &ChatForm::OnEnter);

    ItemPtr l_widget = d.GetType("user_chat_widget")->GetItem(Value(this));
    ItemPtr(d.GetType("user")->GetItem(m_user)).Connect(l_widget);
}

ChatForm::~ChatForm()
{
    delete ui;
    // Looked up, never made: the window may have removed it when the tab was closed.
    ItemPtr l_widget = d.GetType("user_chat_widget")->HasItem(Value(this));
    if (!l_widget.IsNull())
        l_widget.Remove();
}

void ChatForm::AddChat(std::string i_text)
{
    // Bounded like a room's log: a flooding peer must not grow it without end.
    AppendChatLine(ui->chatView, ReceivedChatLine(m_user, i_text));
    // A button named after the user while the tab is out of sight; the icon blinks
    // while the window is inactive. The bar lays out all its buttons whenever one
    // comes, and strangers can open chat tabs by the hundred: past a few dozen chat
    // buttons the tab itself, with its name in the chat tab bar, has to do (the
    // icon still blinks). That many buttons are far wider than the window, and what
    // comes after them waits behind the bar's overflow.
    if (eventToolBar != nullptr)
        eventToolBar->AddEvent(Latin1Text(m_user), ":/icons/chat_icon",
                               eventToolBar->ButtonCount() < MAXIMUM_CHAT_BUTTONS ? ui->chatEdit : nullptr);
}

void ChatForm::OnEnter()
{
    // Offline nothing shows as sent: the line stays in the input.
    const QString l_text = LineToSend(ui->chatEdit);
    if (l_text.isEmpty())
        return;
    // The name of the moment: it may have changed since the tab was opened.
    AppendChatLine(ui->chatView, OwnChatLine(Latin1Text(GetSetting("username")), l_text));
    gp_server->SendPrivateChat(m_user, l_text.toUtf8().toStdString());
    ui->chatEdit->clear();
}

void ChatForm::showEvent(QShowEvent* ip_event)
{
    QWidget::showEvent(ip_event);
    // Seen now: the button is no longer needed.
    if (eventToolBar != nullptr)
        eventToolBar->RemoveEvent(ui->chatEdit);
}

void ChatForm::Focus()
{
    FocusWidget(ui->chatEdit);
}
