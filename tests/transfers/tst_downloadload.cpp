// The download list across a save and a load of the data file: every stored
// download comes back, queued unless it was complete, and its users are watched.

#include <QtTest>

#include "support/TransferScene.h"

using namespace TransferScene;

class TestDownloadLoad : public QObject
{
    Q_OBJECT

private slots:
    // Every status the list can hold is stored, so the load has to restore each of them; only
    // complete may survive, and all the others come back as queued.
    void roundTrip()
    {
        Engine l_engine;
        TransferQueueManager* lp_transfers = l_engine.mp_transfers.get();
        const QStringList l_statuses{"downloading", "aborted", "denied", "local error", "complete", "queued"};
        for (int l_index = 0; l_index < l_statuses.size(); ++l_index)
        {
            // The names 0.mp3 to 5.mp3 keep the entries apart. Each size is 3 GiB plus the index,
            // for example 3221225472 for index 0, so the round trip has to carry values beyond 32
            // bits.
            ItemPtr l_download = lp_transfers->AddDownload("frank", QString("%1.mp3").arg(l_index).toStdString(), "Stored\\Folder",
                                                           3LL * 1024 * 1024 * 1024 + l_index, 1);
            // Status index i goes to download i, so the order of the list below matches the order
            // of the statuses.
            lp_transfers->SetDownloadEntryStatus(l_download, l_statuses[l_index].toStdString());
        }
        const QString l_file = l_engine.m_folder.path() + "/data.dat";
        QVERIFY(l_engine.mp_engine->mp_saver->Save(&d, l_file.toLocal8Bit().constData()));

        // The entries are removed and frank's is_tracked link is cut before the sweep, so only the
        // load can bring either of them back; the count check confirms the list is empty first.
        g("download_entry").Remove();
        ItemPtr(d.GetType("user")->GetItem("frank")).Disconnect("is_tracked");
        d.RemoveDisconnectedItems();
        QCOMPARE(d.GetType("download_entry")->GetItemCount(), std::size_t(0));

        // The spy has to exist before Load, so the single TransfersLoaded signal that the load
        // emits is counted.
        QSignalSpy l_loaded(lp_transfers, &TransferQueueManager::TransfersLoaded);
        l_engine.mp_engine->mp_saver->Load(&d, l_file.toLocal8Bit().constData());
        QCOMPARE(l_loaded.size(), 1);
        QCOMPARE(d.GetType("download_entry")->GetItemCount(), std::size_t(l_statuses.size()));
        QStringList l_loadedStatuses;
        // The entries are read by download_order, which follows the order of AddDownload, so each
        // loaded status lines up with the status stored at that index.
        for (Item* lp_download : g("download_entry").SortNumericBy("download_order", true))
        {
            ItemPtr l_download(lp_download);
            l_loadedStatuses << Status(l_download);
            QCOMPARE(QString::fromStdString(l_download.HasItem("remote_folder")->GetValue()), QString("Stored\\Folder"));
            QVERIFY(l_download.HasItem("file_size").AsInt64() >= 3LL * 1024 * 1024 * 1024);
        }
        QCOMPARE(l_loadedStatuses, (QStringList{"queued", "queued", "queued", "queued", "complete", "queued"}));
        QVERIFY(d.GetType("user")->GetItem("frank")->IsConnected("is_tracked"));
        // The running state never comes back from the file.
        QVERIFY(d.GetType("download_entry_status")->HasItem("downloading").IsConnected("is_active"));
    }
};

QTEST_GUILESS_MAIN(TestDownloadLoad)
#include "tst_downloadload.moc"
