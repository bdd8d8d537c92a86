#pragma once

#include <QWidget>

// The Search tab: search tabs, results and the wish list. Init needs wish_list_item,
// download_entry, gp_server, peerMessenger, actionBar and dataSaver.
class SearchForm : public QWidget
{
    Q_OBJECT

public:
    explicit SearchForm(QWidget* ip_parent = nullptr);

    void Init();
};
