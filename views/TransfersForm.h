#pragma once

#include <QWidget>

class QLabel;

// The Transfers tab: the downloads and uploads trees. Init needs transferQueueManager, actionBar, timerManager and dataSaver.
class TransfersForm : public QWidget
{
    Q_OBJECT

public:
    explicit TransfersForm(QWidget* ip_parent = nullptr);

    void Init();

private:
    QLabel* mp_placeholder;
};
