#include "views/SharesForm.h"

#include "ui_SharesForm.h"

#include "app/ActionSetToolBar.h"
#include "views/ShareForm.h"

SharesForm::SharesForm(QWidget* ip_parent) : QWidget(ip_parent), ui(new Ui_SharesForm)
{
    ui->setupUi(this);
}

SharesForm::~SharesForm()
{
    delete ui;
}

void SharesForm::Init()
{
    // The loaded flag comes last, once every folder and file hangs from the share.
    PathNode* lp_share = new PathNode(&d, "user_share");
    new PathNode(lp_share, "user_share_loaded", NewlyConnected);
    d.AddPathEventHandler(lp_share, AddDataHandler(new EventHandler<SharesForm, Item*>(this, &SharesForm::OnUserShare)));

    // The tab item is primary so that sweeps keep it, and with it the way from a user
    // to the open browser, while the tab is open.
    d.NewType("user_share_tab", true, false, true)->RelateToType(d.GetType("user_share"), One, One, false);
    d.NewType("user_share_folder_node", false, false, true)->RelateToType(d.GetType("user_share_folder"), One, One, false);
    d.NewType("user_share_file_node", false, false, true)->RelateToType(d.GetType("user_share_file"), One, One, false);

    connect(ui->tabControl, &QTabWidget::tabCloseRequested, this, &SharesForm::OnTabCloseRequested);

    actionBar->AddSetAction("share_folders", "download_share_folder", "Download Folder", ":/icons/transfer_icon", true);
    actionBar->AddSetAction("share_folders", "expand_level", "Expand Level", ":/icons/browse_icon", false);
    actionBar->AddSetAction("share_folders", "collapse_all", "Collapse All", ":/icons/browse_icon", false);
    actionBar->AddSetAction("share_folders", "expand_all", "Expand All", ":/icons/browse_icon", false);
    actionBar->AddSetAction("share_files", "download_share_file", "Download File", ":/icons/transfer_icon", true);

    connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &SharesForm::OnToolBarActionTriggered);
}

void SharesForm::OnUserShare(Item* ip_share)
{
    ShareForm* lp_browser = new ShareForm(ip_share, this);
    // A tab title would take a lone "&" for a mnemonic and hide it.
    const std::string l_user = ItemPtr(ip_share).HasItem("user").AsString();
    QString l_title = QString::fromLatin1(l_user.data(), qsizetype(l_user.size()));
    l_title.replace('&', "&&");
    ui->tabControl->addTab(lp_browser, l_title);
}

void SharesForm::OnTabCloseRequested(int i_tabIndex)
{
    QWidget* lp_page = ui->tabControl->widget(i_tabIndex);
    if (lp_page == nullptr)
        return;
    ui->tabControl->removeTab(i_tabIndex);
    if (auto* lp_browser = qobject_cast<ShareForm*>(lp_page))
        lp_browser->Delete();
}

void SharesForm::OnToolBarActionTriggered(std::string i_action)
{
    auto* lp_browser = qobject_cast<ShareForm*>(ui->tabControl->currentWidget());
    if (lp_browser == nullptr)
        return;
    if (i_action == "expand_level")
        lp_browser->ExpandLevel();
    else if (i_action == "collapse_all")
        lp_browser->CollapseAll();
    else if (i_action == "expand_all")
        lp_browser->ExpandAll();
}
