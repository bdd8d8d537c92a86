#pragma once

#include <QWidget>

class QLabel;

// The Shares tab: one browse tab per received share list. Init needs the shared-folder types and actionBar.
class SharesForm : public QWidget
{
    Q_OBJECT

public:
    explicit SharesForm(QWidget* ip_parent = nullptr);

    void Init();

private:
    QLabel* mp_placeholder;
};
