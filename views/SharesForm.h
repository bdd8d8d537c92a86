#pragma once

#include "data/Data.h"

#include <QWidget>

#include <string>

class Ui_SharesForm;

// The Shares tab: one browse tab (ShareForm) per received share list. Init needs the
// received-share types of the shared-folders manager and actionBar.
class SharesForm : public QWidget, public DataHandler
{
    Q_OBJECT

public:
    explicit SharesForm(QWidget* ip_parent = nullptr);
    ~SharesForm() override;

    void Init();

    // Called when a received share list has been stored whole.
    void OnUserShare(Item* ip_share);

public slots:
    void OnTabCloseRequested(int i_tabIndex);
    void OnToolBarActionTriggered(std::string i_action);

private:
    Ui_SharesForm* ui;
};
