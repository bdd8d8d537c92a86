#pragma once

// The search view of the real window in the test process: replies to its searches
// come from raw peers linked to the window's listening port, and the helpers read
// the results tabs, the wish-list panel and the download queue as a user would see
// them. Header only: the includer links the widgets.

#include "support/Deflate.h"
#include "support/RawPeer.h"
#include "support/StreamText.h"
#include "support/UserListScene.h"

#include "app/ActionSetToolBar.h"
#include "server/Settings.h"
#include "views/SearchForm.h"
#include "views/SearchResultsForm.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTreeWidget>

#include <map>
#include <memory>

namespace SearchViewScene
{
    using namespace StreamText;

    inline QTabWidget* Tabs()
    {
        return qobject_cast<QTabWidget*>(ClientScene::Find("searchTabControl"));
    }

    inline SearchForm* View()
    {
        return qobject_cast<SearchForm*>(ClientScene::Find("searchForm"));
    }

    inline SearchResultsForm* Tab(int i_index)
    {
        return qobject_cast<SearchResultsForm*>(Tabs()->widget(i_index));
    }

    inline QTreeWidget* WishList()
    {
        return qobject_cast<QTreeWidget*>(ClientScene::Find("wishList"));
    }

    // The token of the tab's first request.
    inline uint TokenOf(SearchResultsForm* ip_tab)
    {
        ItemSet l_requests = d.GetType("search_results_widget")->HasItem(ip_tab).GetItems("search_request");
        return l_requests.empty() ? 0 : ItemPtr(*l_requests.begin()).AsUInt();
    }

    inline QString RowText(QTreeWidgetItem* ip_row)
    {
        QStringList l_cells;
        for (int l_column = 0; l_column < 6; ++l_column)
            l_cells << ip_row->text(l_column);
        while (!l_cells.isEmpty() && l_cells.last().isEmpty())
            l_cells.removeLast();
        return (ip_row->isHidden() ? "-" : "") + l_cells.join('|');
    }

    // Every row of the tab's tree in tree order, indented by its level; a hidden row
    // starts with "-", empty trailing cells are left out.
    inline QStringList Describe(SearchResultsForm* ip_tab)
    {
        QStringList l_lines;
        QTreeWidget* lp_tree = ip_tab->searchResults();
        for (int l_user = 0; l_user < lp_tree->topLevelItemCount(); ++l_user)
        {
            QTreeWidgetItem* lp_userRow = lp_tree->topLevelItem(l_user);
            l_lines << RowText(lp_userRow);
            for (int l_folder = 0; l_folder < lp_userRow->childCount(); ++l_folder)
            {
                QTreeWidgetItem* lp_folderRow = lp_userRow->child(l_folder);
                l_lines << "  " + RowText(lp_folderRow);
                for (int l_file = 0; l_file < lp_folderRow->childCount(); ++l_file)
                    l_lines << "    " + RowText(lp_folderRow->child(l_file));
            }
        }
        return l_lines;
    }

    // The rows of the wish-list panel: "cell0|text|checked", in the panel's order.
    inline QStringList WishRows()
    {
        QStringList l_rows;
        for (int l_row = 0; l_row < WishList()->topLevelItemCount(); ++l_row)
        {
            QTreeWidgetItem* lp_row = WishList()->topLevelItem(l_row);
            auto* lp_box = qobject_cast<QCheckBox*>(WishList()->itemWidget(lp_row, 0));
            l_rows << lp_row->text(0) + "|" + lp_row->text(1) + "|" + (lp_box == nullptr ? "nobox" : lp_box->isChecked() ? "on" : "off");
        }
        return l_rows;
    }

    // The search texts of the wish list with "+" for enabled ones, sorted.
    inline QStringList WishItems()
    {
        QStringList l_items;
        for (Item* lp_item : d.GetType("wish_list_item")->GetItems())
            l_items << QString::fromUtf8(lp_item->GetValue().c_str()) + (ItemPtr(lp_item).IsConnected("wish_list_item_enabled") ? "+" : "");
        l_items.sort();
        return l_items;
    }

    // Download entries filed after the given order number: "user|folder|file|size|search text".
    inline QStringList DownloadsAfter(long long i_order)
    {
        std::map<long long, QString> l_entries;
        for (Item* lp_item : d.GetType("download_entry")->GetItems())
        {
            ItemPtr l_entry = lp_item;
            const long long l_order = l_entry.HasItem("download_order").AsInt64();
            if (l_order <= i_order)
                continue;
            l_entries[l_order] = QString::fromUtf8((l_entry.HasItem("user").AsString() + "|" + l_entry.HasItem("remote_folder").AsString() + "|"
                                                    + l_entry.HasItem("file_name").AsString() + "|" + l_entry.HasItem("file_size").AsString()
                                                    + "|" + l_entry.HasItem("search_request_text").AsString())
                                                       .c_str());
        }
        QStringList l_list;
        for (const auto& l_entry : l_entries)
            l_list << l_entry.second;
        return l_list;
    }

    inline long long LastDownloadOrder()
    {
        long long l_last = 0;
        for (Item* lp_item : d.GetType("download_entry")->GetItems())
            l_last = qMax(l_last, ItemPtr(lp_item).HasItem("download_order").AsInt64());
        return l_last;
    }

    // One file of a reply.
    struct ReplyFile
    {
        QByteArray m_path;
        qint64 m_size;
    };

    // Users that reply to searches over messaging links of their own.
    class Peers
    {
    public:
        // Sends one search reply (peer message 9) of the user for the token.
        bool Reply(const QByteArray& i_user, uint i_token, const QList<ReplyFile>& i_files, bool i_free = true, int i_speed = 0, int i_queue = 0)
        {
            RawPeer* lp_peer = Link(i_user);
            if (lp_peer == nullptr)
                return false;
            QByteArray l_plain = Str(i_user) + U32(i_token) + U32(quint32(i_files.size()));
            for (const ReplyFile& l_file : i_files)
                l_plain += Record(l_file.m_path, l_file.m_size, "mp3");
            l_plain += U8(i_free ? 1 : 0) + I32(i_speed) + I32(i_queue) + U32(0);
            lp_peer->Write(RawPeer::Frame(U32(9) + Deflate(l_plain)));
            return true;
        }

        void Clear() { m_links.clear(); }

    private:
        RawPeer* Link(const QByteArray& i_user)
        {
            auto& lp_link = m_links[i_user];
            if (!lp_link || !lp_link->IsConnected())
            {
                const std::string l_user = i_user.toStdString();
                lp_link = RawPeer::Link(quint16(std::stoi(GetSetting("listening_port"))), i_user, [l_user] {
                    ItemPtr l_item = d.GetType("user")->HasItem(l_user);
                    return !l_item.IsNull() && !l_item.GetItems("peer_socket").empty();
                });
            }
            return lp_link.get();
        }

        std::map<QByteArray, std::unique_ptr<RawPeer>> m_links;
    };
}
