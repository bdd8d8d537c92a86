// The add-user dialog. The server answers every add-user question with the same
// signal, its own questions about watched users included, so an answer counts
// only when it names exactly the user this dialog asked about.

#include "social/AddUserDialog.h"

#include "ui_AddUserDialog.h"

#include "data/Data.h"
#include "server/Server.h"

AddUserDialog::AddUserDialog(QWidget* ip_parent) : QDialog(ip_parent), ui(new Ui_AddUserDialog)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    if (gp_server != nullptr)
        connect(gp_server, &Server::AddUserResponse, this, &AddUserDialog::OnAddUserResponse);
}

AddUserDialog::~AddUserDialog()
{
    delete ui;
}

void AddUserDialog::OnAddUserClicked()
{
    // A NUL typed into the name ends it: the server could not carry the rest.
    const std::string l_name(ui->userNameEdit->text().trimmed().toUtf8().constData());
    if (l_name.empty())
    {
        ui->statusEdit->setText("User name must not be empty.");
        return;
    }
    if (gp_server == nullptr || !gp_server->IsConnected())
    {
        ui->statusEdit->setText("Must be online to add a user to your list.");
        return;
    }
    ItemPtr l_user = d.GetType("user")->HasItem(l_name);
    if (!l_user.IsNull() && l_user.IsConnected("in_user_list"))
    {
        ui->statusEdit->setText("User already in list.");
        return;
    }
    ui->statusEdit->setText("Adding user...");
    ui->userNameEdit->setReadOnly(true);
    ui->addFriendButton->setEnabled(false);
    m_requestedUser = l_name;
    gp_server->AddUser(l_name);
}

void AddUserDialog::OnAddUserResponse(std::string i_user, bool i_exists)
{
    // An idle dialog asked about nobody: an answer naming the empty user is not its own.
    if (m_requestedUser.empty() || i_user != m_requestedUser)
        return;
    ui->userNameEdit->setReadOnly(false);
    ui->addFriendButton->setEnabled(true);
    m_requestedUser.clear();
    if (i_exists)
    {
        d.GetType("user")->GetItem(i_user)->NewItem("in_user_list");
        ui->statusEdit->setText("User added to list.");
    }
    else
        ui->statusEdit->setText("User name does not exist.");
}
