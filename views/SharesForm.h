#pragma once

#include <QWidget>

// The Shares tab: one browse tab per received share list. Init needs the shared-folder
// types and actionBar.
class SharesForm : public QWidget
{
    Q_OBJECT

public:
    explicit SharesForm(QWidget* ip_parent = nullptr);

    void Init();
};
