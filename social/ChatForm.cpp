#include "social/ChatForm.h"

#include "app/EventToolBar.h"

#include "data/Data.h"
#include "data/gui/FocusWidget.h"

#include <QLineEdit>
#include <QTextBrowser>
#include <QVBoxLayout>

ChatForm::ChatForm(std::string i_user, QWidget* ip_parent)
    : QWidget(ip_parent),
      m_user(std::move(i_user)),
      mp_log(new QTextBrowser(this)),
      mp_input(new QLineEdit(this))
{
    mp_log->setObjectName("chatLog");
    mp_input->setObjectName("chatEdit");
    QVBoxLayout* lp_layout = new QVBoxLayout(this);
    lp_layout->addWidget(mp_log);
    lp_layout->addWidget(mp_input);

    ItemPtr l_widget = d.GetType("user_chat_widget")->GetItem(this);
    ItemPtr(d.GetType("user")->GetItem(m_user)).Connect(l_widget);
}

ChatForm::~ChatForm()
{
    Type* lp_type = d.GetType("user_chat_widget");
    if (lp_type != nullptr)
        ItemPtr(lp_type->GetItem(this)).Remove();
}

void ChatForm::AddChat(std::string i_text)
{
    // Plain text: the line comes from another user and must not be read as markup.
    mp_log->append(QString::fromUtf8(i_text.data(), qsizetype(i_text.size())).toHtmlEscaped());
    // A button named after the user while the tab is out of sight; the icon blinks
    // while the window is inactive.
    if (eventToolBar != nullptr)
        eventToolBar->AddEvent(QString::fromLatin1(m_user.data(), qsizetype(m_user.size())), ":/icons/chat_icon", mp_input);
}

void ChatForm::showEvent(QShowEvent* ip_event)
{
    QWidget::showEvent(ip_event);
    // Seen now: the button is no longer needed.
    if (eventToolBar != nullptr)
        eventToolBar->RemoveEvent(mp_input);
}

void ChatForm::Focus()
{
    FocusWidget(mp_input);
}
