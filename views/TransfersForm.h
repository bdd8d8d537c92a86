#pragma once

#include <QWidget>

// The Transfers tab: the downloads and uploads trees. Init needs transferQueueManager,
// actionBar, timerManager and dataSaver.
class TransfersForm : public QWidget
{
    Q_OBJECT

public:
    explicit TransfersForm(QWidget* ip_parent = nullptr);

    void Init();
};
