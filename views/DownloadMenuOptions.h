#pragma once

#include "data/Data.h"

#include <QObject>
#include <QString>

class QMenu;

// The download entries of the downloads tree's context menu: open the finished file,
// open its folder, remove the downloads, run again the search that found one. Lives
// on the stack around the menu's exec; the transfers go on meanwhile, so it follows
// removals of its entries and never acts on one that is gone.
class DownloadMenuOptions : public QObject, public DataHandler
{
    Q_OBJECT

public:
    DownloadMenuOptions(QMenu* ip_menu, ItemSet i_downloads, QObject* ip_parent);

public slots:
    void OnRemoveDownloads();
    void OnRerunSearch();
    void OnOpenFile();
    void OnOpenFolder();

private:
    void OnDownloadEntryRemoved(Item* ip_entry);

    ItemSet m_downloads;
    QString m_searchText;
    // The entry that opening and re-running act on; null once it has gone.
    Item* mp_first = nullptr;
};
