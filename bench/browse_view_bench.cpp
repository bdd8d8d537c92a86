// Cost of a browse tab: a received share list of 100k files in 5k folders stored by
// the shared-folders manager and shown by a new ShareForm, set against filling a
// plain QTreeWidget with the same folder paths in the same run; then one filter
// change of the browser, set against matching the same words over the plain tree
// with the file names at hand.

#include "BenchSupport.h"
#include "SharesBench.h"

#include "app/ActionSetToolBar.h"
#include "app/EventToolBar.h"
#include "views/ShareForm.h"
#include "views/SharesForm.h"

#include <QApplication>
#include <QHash>
#include <QLineEdit>
#include <QTabWidget>
#include <QTreeWidget>

#include <cstdio>
#include <vector>

using namespace BenchSupport;

namespace
{
    // Times a received share list of 100,000 files in 5,000 folders three ways, each against
    // PlainTree filling a QTreeWidget with the same folder paths: stored by the shares manager
    // alone, stored and shown as a browse tab of a SharesForm, and shown as a tab built from an
    // already stored list. It then times one filter change typed into the browse tab's filterEdit
    // against PlainTree::Filter on the same words. Each figure is the best of RUNS timed runs, and
    // warm-up runs come first. Tabs are closed and the graph or tree is reset outside the timed
    // part.
    const unsigned int ARTISTS = 250;
    const unsigned int ALBUMS_PER_ARTIST = 19;
    const unsigned int FILES_PER_FOLDER = 20;
    const int RUNS = 3;
    const QString FILTER = "river love";

    std::string ArtistFolder(unsigned int i_artist)
    {
        return "Music\\" + Words(i_artist * 31 + 7, 2) + " " + Number(i_artist);
    }

    // 5,000 folders (artists and their albums), 20 files in each.
    FileInfoMap MakeList()
    {
        FileInfoMap l_map;
        unsigned int l_file = 0;
        for (unsigned int l_artist = 0; l_artist < ARTISTS; ++l_artist)
        {
            // Index 0 is the artist folder and the other 19 are its albums beneath it. That gives
            // 20 folders per artist, 250 × 20 = 5,000 folders, and 5,000 × 20 = 100,000 files,
            // numbered by l_file across the whole list.
            std::vector<std::string> l_folders{ArtistFolder(l_artist)};
            for (unsigned int l_album = 0; l_album < ALBUMS_PER_ARTIST; ++l_album)
                l_folders.push_back(l_folders[0] + "\\" + Words(l_artist * 97 + l_album, 3) + " " + Number(l_album));
            for (const std::string& l_folder : l_folders)
                for (unsigned int l_index = 0; l_index < FILES_PER_FOLDER; ++l_index)
                    l_map[l_folder].insert(MakeFile(l_file++, ""));
        }
        return l_map;
    }

    QString LastName(const QString& i_path)
    {
        // Gives the text after the last backslash, or the whole path when there is none.
        return i_path.section('\\', -1);
    }

    // The same folder rows without the graph: parents found through a hash of paths.
    struct PlainTree
    {
        QTreeWidget m_tree;
        QHash<QString, QTreeWidgetItem*> m_rows;
        QHash<QTreeWidgetItem*, QStringList> m_files;

        void Fill(const FileInfoMap& i_list)
        {
            m_tree.clear();
            m_rows.clear();
            // Repainting is held off while the 5,000 rows go in.
            m_tree.setUpdatesEnabled(false);
            for (const auto& l_folder : i_list)
            {
                const QString l_path = QString::fromUtf8(l_folder.first.data(), qsizetype(l_folder.first.size()));
                // The parent is the path without its last part. QHash::value gives null for a path
                // not yet added, so artist folders (parent "Music") and any folder met before its
                // parent become top-level rows.
                QTreeWidgetItem* lp_parent = m_rows.value(l_path.section('\\', 0, -2));
                auto* lp_row = lp_parent != nullptr ? new QTreeWidgetItem(lp_parent) : new QTreeWidgetItem(&m_tree);
                lp_row->setText(0, LastName(l_path));
                m_rows.insert(l_path, lp_row);
            }
            m_tree.setUpdatesEnabled(true);
        }

        // The file names by row, for the filter, made outside the measurement.
        void TakeFileNames(const FileInfoMap& i_list)
        {
            m_files.clear();
            for (const auto& l_folder : i_list)
            {
                // Names are keyed by the folder's row, so Fill with the same list must run first;
                // a path without a row would put its names under a null key.
                QStringList& l_names = m_files[m_rows.value(QString::fromUtf8(l_folder.first.data(), qsizetype(l_folder.first.size())))];
                for (const FileInfo& l_file : l_folder.second)
                    l_names << QString::fromUtf8(l_file.m_name.data(), qsizetype(l_file.m_name.size()));
            }
        }

        bool Filter(QTreeWidgetItem* ip_row, const QStringList& i_words)
        {
            // Collects the words the row's own name lacks. Only these must still be matched by one
            // of its files or by a descendant, so "river love" on an artist folder holding "river"
            // leaves just "love" for its albums and files.
            QStringList l_left;
            for (const QString& l_word : i_words)
                if (!ip_row->text(0).contains(l_word, Qt::CaseInsensitive))
                    l_left << l_word;
            bool l_visible = l_left.isEmpty();
            for (const QString& l_name : m_files.value(ip_row))
            {
                // A row already matched skips its files.
                if (l_visible)
                    break;
                bool l_all = true;
                for (const QString& l_word : l_left)
                    l_all = l_all && l_name.contains(l_word, Qt::CaseInsensitive);
                l_visible = l_all;
            }
            // Children are visited even when this row is already visible, so every descendant's
            // hidden state is set on each call.
            for (int l_child = 0; l_child < ip_row->childCount(); ++l_child)
                if (Filter(ip_row->child(l_child), l_left))
                    l_visible = true;
            ip_row->setHidden(!l_visible);
            return l_visible;
        }

        void Filter(const QString& i_text)
        {
            // With no words every row matches and is shown, which is how an empty text resets the
            // tree.
            const QStringList l_words = i_text.split(' ', Qt::SkipEmptyParts);
            for (int l_row = 0; l_row < m_tree.topLevelItemCount(); ++l_row)
                Filter(m_tree.topLevelItem(l_row), l_words);
        }
    };
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication l_app(argc, argv);

    SharesBench::Engine l_engine;
    SetSetting("expand_new_shares", "no");
    new ActionSetToolBar(nullptr);
    new EventToolBar(nullptr);
    const FileInfoMap l_list = MakeList();
    AttributeTranslationTable l_table;
    auto l_store = [&] {
        // The copy is made outside Time, so only the store call is measured.
        FileInfoMap l_copy = l_list;
        return Time([&] { l_engine.mp_shares->OnUserShare("bench", l_copy, l_table); });
    };
    // The manager's own part, before any browse tab listens; each run starts from
    // a graph without the list, as a closed tab leaves it.
    auto l_forget = [] {
        // Drops the stored list, then every item it left unlinked. On the first run there is
        // nothing to remove.
        ItemPtr l_share = d.GetType("user")->HasItem("bench").HasItem("user_share");
        if (!l_share.IsNull())
            l_share.Remove();
        d.RemoveDisconnectedItems();
    };
    const double l_manager = Best(RUNS, [&] {
        l_forget();
        return l_store();
    });
    // The tab measurements start from a graph without the list.
    l_forget();

    SharesForm l_shares;
    l_shares.Init();
    l_shares.resize(1000, 600);
    l_shares.show();
    auto* lp_tabs = l_shares.findChild<QTabWidget*>("tabControl");

    std::size_t l_files = 0;
    for (const auto& l_folder : l_list)
        l_files += l_folder.second.size();

    auto l_closeTabs = [&] {
        // Always closes index 0, since the remaining tabs shift down after each close.
        while (lp_tabs->count() > 0)
            l_shares.OnTabCloseRequested(0);
    };

    auto l_receive = [&] {
        FileInfoMap l_copy = l_list;
        return Time([&] {
            l_engine.mp_shares->OnUserShare("bench", l_copy, l_table);
            // Events run inside the timing, so the work the form does after the store is counted.
            QCoreApplication::processEvents();
        });
    };
    PlainTree l_plain;
    l_plain.m_tree.resize(500, 600);
    l_plain.m_tree.show();
    auto l_fillPlain = [&] {
        return Time([&] {
            l_plain.Fill(l_list);
            QCoreApplication::processEvents();
        });
    };

    // Warm-up of both, then the best of a few runs each.
    l_receive();
    // The warm-up tab is closed before the plain tree's own warm-up fill.
    l_closeTabs();
    l_fillPlain();
    const double l_view = Best(RUNS, [&] {
        l_closeTabs();
        return l_receive();
    });
    const double l_baseline = Best(RUNS, l_fillPlain);
    // The browser's own part: a second tab built on a list already stored.
    const double l_browserOnly = Best(RUNS, [&] {
        l_closeTabs();
        // Stores the list outside the timing, so only the form's handling of the stored item is
        // measured.
        l_store();
        Item* lp_share = d.GetType("user")->HasItem("bench").HasItem("user_share");
        return Time([&] {
            l_shares.OnUserShare(lp_share);
            QCoreApplication::processEvents();
        });
    });
    l_closeTabs();
    // A fresh tab, left open, becomes index 0 for the filter measurement.
    l_receive();

    // The plain tree was filled by the runs above; its names are gathered here, outside any
    // timing.
    l_plain.TakeFileNames(l_list);
    auto* lp_browser = qobject_cast<ShareForm*>(lp_tabs->widget(0));
    auto* lp_filter = lp_browser->findChild<QLineEdit*>("filterEdit");
    const double l_viewFilter = Best(RUNS, [&] {
        // Each run starts from an empty filter so that setText is a real change. Only setText is
        // timed, with no events run after it.
        lp_filter->clear();
        return Time([&] { lp_filter->setText(FILTER); });
    });
    const double l_plainFilter = Best(RUNS, [&] {
        // An empty text shows every row before each timed filter.
        l_plain.Filter(QString());
        return Time([&] { l_plain.Filter(FILTER); });
    });

    std::printf("share list of %zu files in %zu folders: browse tab %.1f ms, plain tree %.1f ms, ratio %.2f\n", l_files,
                l_list.size(), l_view, l_baseline, l_view / l_baseline);
    std::printf("  the manager alone stores the list in %.1f ms; a browser alone builds its tab in %.1f ms, ratio %.2f to the plain tree\n",
                l_manager, l_browserOnly, l_browserOnly / l_baseline);
    std::printf("filter \"%s\": browse tab %.1f ms, plain tree %.1f ms, ratio %.2f\n", FILTER.toUtf8().constData(), l_viewFilter,
                l_plainFilter, l_viewFilter / l_plainFilter);
    l_closeTabs();
    return 0;
}
