/*
 * Adds actions for a set of download entries to a context menu and carries out the chosen one. The
 * constructor copies the set, takes its first entry as the one that opening and re-running act on,
 * and subscribes to removals of download entries, so the slots only touch entries still present.
 * Re-running a search is offered only when that first entry has a remembered search text, which is
 * copied so the action survives the entry's removal.
 */
#include "views/DownloadMenuOptions.h"

#include "server/Server.h"
#include "transfers/TransferQueueManager.h"
#include "views/TabText.h"

#include <QDesktopServices>
#include <QIcon>
#include <QMenu>
#include <QUrl>

DownloadMenuOptions::DownloadMenuOptions(QMenu* ip_menu, ItemSet i_downloads, QObject* ip_parent) : QObject(ip_parent)
{
    // With no entries nothing is added to the menu and no handler is registered.
    if (i_downloads.empty())
        return;
    m_downloads = i_downloads;
    mp_first = *m_downloads.begin();
    d.GetType("download_entry")
        ->ItemRemovedEvent.AddHandler(
            AddDataHandler(new EventHandler<DownloadMenuOptions, Item*>(this, &DownloadMenuOptions::OnDownloadEntryRemoved)));

    if (!ip_menu->actions().isEmpty())
        ip_menu->addSeparator();
    // Open File is offered only for a single completed download; Open Folder for any selection,
    // using the first entry.
    if (m_downloads.size() == 1 && ItemPtr(mp_first).HasItem("download_entry_status").AsString() == "complete")
        ip_menu->addAction("Open File", this, &DownloadMenuOptions::OnOpenFile);
    ip_menu->addAction("Open Folder", this, &DownloadMenuOptions::OnOpenFolder);
    ip_menu->addSeparator();
    ip_menu->addAction(QIcon(":/icons/transfer_icon"), m_downloads.size() == 1 ? "Remove download" : "Remove downloads", this,
                       &DownloadMenuOptions::OnRemoveDownloads);
    // Declared by the search view; without it no download remembers a search.
    TypeMap l_types;
    d.GetTypes(l_types);
    // The text type is looked up only once the type list shows it declared and related to download
    // entries.
    if (l_types.count("search_request_text") == 0 || !d.GetType("download_entry")->IsRelated(d.GetType("search_request_text")))
        return;
    ItemPtr l_text = ItemPtr(mp_first).HasItem("search_request_text");
    if (l_text.IsNull())
        return;
    m_searchText = QString::fromUtf8(l_text.AsCStr());
    ip_menu->addAction(QIcon(":/icons/search_icon"), "Re-run Search: " + LiteralTabText(m_searchText), this,
                       &DownloadMenuOptions::OnRerunSearch);
}

void DownloadMenuOptions::OnDownloadEntryRemoved(Item* ip_entry)
{
    // Called for every removed download entry, not only these; erasing one not in the set does
    // nothing.
    m_downloads.set.erase(ip_entry);
    if (ip_entry == mp_first)
        mp_first = nullptr;
}

void DownloadMenuOptions::OnRemoveDownloads()
{
    // Each removal takes the entry out of m_downloads through the handler above.
    const ItemSet l_downloads = m_downloads;
    for (Item* lp_entry : l_downloads)
        if (m_downloads.set.count(lp_entry) != 0)
            transferQueueManager->RemoveDownload(lp_entry);
}

void DownloadMenuOptions::OnRerunSearch()
{
    if (!m_searchText.isEmpty())
        gp_server->FileSearch(m_searchText.toUtf8().toStdString(), false);
}

void DownloadMenuOptions::OnOpenFile()
{
    if (mp_first != nullptr)
        QDesktopServices::openUrl(QUrl::fromLocalFile(transferQueueManager->GetDownloadTargetPath(mp_first, true)));
}

void DownloadMenuOptions::OnOpenFolder()
{
    if (mp_first != nullptr)
        QDesktopServices::openUrl(QUrl::fromLocalFile(transferQueueManager->GetDownloadTargetFolder(mp_first, true)));
}
