#pragma once

#include <QWidget>

#include <string>

class Ui_ChatForm;

// One private-chat tab. The `user_chat_widget` item valued by the form's address
// ties the partner's `user` item to it while the tab is open.
class ChatForm : public QWidget
{
    Q_OBJECT

public:
    ChatForm(std::string i_user, QWidget* ip_parent = nullptr);
    // Removes the tab's `user_chat_widget` item; touches no manager, since it may
    // run after every manager is gone.
    ~ChatForm() override;

    // An incoming private message of the tab's user.
    void AddChat(std::string i_text);
    // Puts the focus on the input line and turns the enclosing tabs to it.
    void Focus();

    const std::string& GetUser() const { return m_user; }

    // Chat tabs add no notification button while the bar holds this many buttons.
    static constexpr int MAXIMUM_CHAT_BUTTONS = 40;

public slots:
    void OnEnter();

protected:
    void showEvent(QShowEvent* ip_event) override;

private:
    Ui_ChatForm* ui;
    std::string m_user;
};
