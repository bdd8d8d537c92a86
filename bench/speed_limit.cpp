// The upload speed limit: 1 and 3 upload workers send files over loopback to
// receivers that take every byte at once, under a total limit of 100, 500 and
// 2,000 KB/s shared by the engine. For each case it prints the bytes/s achieved
// by all workers together over a few seconds, and their ratio to L × 1024, the
// limit in bytes/s.

#include "BenchSupport.h"
#include "TransferBench.h"
#include "tests/support/PeerScene.h"

#include "transfers/TransferQueueManager.h"
#include "transfers/UploadThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace
{
    struct Upload
    {
        std::thread m_receiver;
        std::atomic<qint64> m_received{0};
        QFile m_file;
        QTcpSocket* mp_socket = nullptr;
        std::unique_ptr<UploadThread> mp_worker;
    };

    // Bytes/s of i_uploads workers together under the limit, measured over i_seconds
    // once every worker has passed its first chunk.
    double Run(TransferQueueManager& io_engine, QTcpServer& io_server, const QString& i_file, int i_uploads, double i_seconds)
    {
        std::vector<std::unique_ptr<Upload>> l_uploads;
        for (int l_index = 0; l_index < i_uploads; ++l_index)
        {
            auto lp_upload = std::make_unique<Upload>();
            lp_upload->m_receiver = std::thread(TransferBench::Receive, io_server.serverPort(), std::numeric_limits<qint64>::max(), &lp_upload->m_received);
            if (!io_server.waitForNewConnection(10000))
                return -1;
            lp_upload->mp_socket = io_server.nextPendingConnection();
            lp_upload->mp_socket->setParent(nullptr);
            lp_upload->m_file.setFileName(i_file);
            lp_upload->m_file.open(QIODevice::ReadOnly);
            lp_upload->mp_worker = std::make_unique<UploadThread>(lp_upload->mp_socket, &lp_upload->m_file, 1, &io_engine);
            lp_upload->mp_socket->moveToThread(lp_upload->mp_worker.get());
            l_uploads.push_back(std::move(lp_upload));
        }
        for (auto& lp_upload : l_uploads)
            lp_upload->mp_worker->start();

        // Settle in for a second, then measure.
        BenchSupport::RunUntil([] { return false; }, 1000, QEventLoop::AllEvents, 20);
        qint64 l_before = 0;
        for (auto& lp_upload : l_uploads)
            l_before += lp_upload->m_received;
        const BenchSupport::Clock::time_point l_start = BenchSupport::Clock::now();
        BenchSupport::RunUntil([] { return false; }, qint64(i_seconds * 1000), QEventLoop::AllEvents, 20);
        qint64 l_after = 0;
        for (auto& lp_upload : l_uploads)
            l_after += lp_upload->m_received;
        const double l_elapsed = BenchSupport::Milliseconds(l_start) / 1000;

        for (auto& lp_upload : l_uploads)
            lp_upload->mp_worker->SignalExit();
        for (auto& lp_upload : l_uploads)
        {
            lp_upload->mp_worker->wait();
            lp_upload->mp_socket->close();
            lp_upload->m_receiver.join();
            delete lp_upload->mp_socket;
        }
        QCoreApplication::sendPostedEvents();
        return double(l_after - l_before) / l_elapsed;
    }
}

int main(int argc, char* argv[])
{
    QCoreApplication l_application(argc, argv);
    QTemporaryDir l_folder;
    SetLogFolder(l_folder.path() + "/absent");
    PeerScene::Engine l_engine;
    TransferQueueManager l_transfers;
    QTcpServer l_server;
    if (!l_server.listen(QHostAddress::LocalHost, 0))
        return 1;

    const QString l_file = l_folder.path() + "/source";
    {
        QFile l_source(l_file);
        l_source.open(QIODevice::WriteOnly);
        l_source.write(QByteArray(64 * 1024 * 1024, 'x'));
    }

    for (int l_uploads : {1, 3})
    {
        // The engine divides the total among the uploads it counts as active.
        std::vector<ItemPtr> l_entries;
        for (int l_index = 0; l_index < l_uploads; ++l_index)
        {
            ItemPtr l_entry = d.GetType("upload_entry")->NewItem();
            l_transfers.SetUploadEntryStatus(l_entry, "uploading");
            l_entries.push_back(l_entry);
        }
        for (int l_limit : {100, 500, 2000})
        {
            l_transfers.SetUploadSpeedLimit(l_limit);
            l_transfers.EnableUploadSpeedLimit(true);
            const double l_rate = Run(l_transfers, l_server, l_file, l_uploads, 4.0);
            if (l_rate < 0)
                return 1;
            std::printf("%d upload(s) at %4d KB/s: %9.0f bytes/s, ratio to L x 1024 %.3f\n", l_uploads, l_limit, l_rate,
                        l_rate / (l_limit * 1024.0));
        }
        for (ItemPtr& l_entry : l_entries)
            l_transfers.RemoveUpload(l_entry);
    }
    return 0;
}
