// Upload queue requests (peer message 43) on the GUI thread: what one request costs
// with 10,000 entries waiting against with 10. One online user holds one running
// upload and one free slot, so each request is placed and the start of uploads finds
// nothing to offer (the user is busy). Two kinds of request, each timed one at a
// time: a new file of the same user, which goes last in line (its entry is removed
// again, untimed, so the queue keeps its length), and a repeated request for a file
// already queued.

#include "BenchSupport.h"
#include "SharesBench.h"

#include "data/Log.h"
#include "transfers/TransferQueueManager.h"

#include <QDir>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace BenchSupport;

namespace
{
    const char* const USER = "bob";

    // How peers name the own shared files: folder, "\", name, every "/" as "\".
    std::vector<std::string> PeerPaths()
    {
        std::vector<std::string> l_paths;
        for (Item* lp_file : d.GetType("shared_file")->GetItems())
        {
            ItemPtr l_file(lp_file);
            std::string l_path = l_file.HasItem("shared_file_folder")->GetValue() + "/" + l_file.HasItem("shared_file_name")->GetValue();
            std::replace(l_path.begin(), l_path.end(), '/', '\\');
            l_paths.push_back(l_path);
        }
        std::sort(l_paths.begin(), l_paths.end());
        return l_paths;
    }

    ItemPtr EntryOf(const std::string& i_path)
    {
        ItemPtr l_name = d.GetType("filename_as_requested")->HasItem(i_path);
        ItemSet l_entries = l_name.IsNull() ? ItemSet() : d.GetItems(d.GetType("user")->GetItem(USER), l_name, "upload_entry");
        return l_entries.empty() ? ItemPtr() : ItemPtr(*l_entries.begin());
    }

    // Queues i_path for the user by hand, as the engine would have placed it: each
    // entry of one user goes last in line, after every earlier one.
    void AddQueued(TransferQueueManager& io_transfers, const std::string& i_path, long long i_place)
    {
        ItemPtr l_upload = d.GetType("upload_entry")->NewItem();
        l_upload.Connect(d.GetType("user")->GetItem(USER));
        l_upload.Connect(sharedFoldersManager->GetSharedFileItem(QByteArray::fromStdString(i_path).replace('\\', '/').toStdString()));
        l_upload.Connect(d.GetType("filename_as_requested")->GetItem(i_path));
        io_transfers.SetUploadEntryStatus(l_upload, "queued");
        l_upload.Connect(d.GetType("upload_order")->GetItem(i_place));
        l_upload.Connect(d.GetType("effective_upload_order")->GetItem(i_place));
        SetSetting("transfer_order_counter", std::to_string(i_place + 1));
    }

    // Milliseconds per request: the best of five batches of i_paths.size() requests.
    double NewRequests(TransferQueueManager& io_transfers, const std::vector<std::string>& i_paths)
    {
        return BestTime(5, [&] {
                   double l_total = 0;
                   for (const std::string& l_path : i_paths)
                   {
                       l_total += Time([&] { io_transfers.OnQueueUploadRequested(USER, l_path); });
                       io_transfers.RemoveUpload(EntryOf(l_path));
                   }
                   DoNotOptimize(&l_total);
               }) /
               double(i_paths.size());
    }

    // Milliseconds per request: the best of five batches, each 20 rounds over i_paths.
    double RepeatedRequests(TransferQueueManager& io_transfers, const std::vector<std::string>& i_paths)
    {
        const int l_rounds = 20;
        return BestTime(5, [&] {
                   for (int l_round = 0; l_round < l_rounds; ++l_round)
                       for (const std::string& l_path : i_paths)
                           io_transfers.OnQueueUploadRequested(USER, l_path);
               }) /
               double(l_rounds * i_paths.size());
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    SetLogFolder(QDir::tempPath() + "/upload_queue_bench_no_logs");

    const std::size_t l_small = 10;
    const std::size_t l_large = 10000;
    const std::size_t l_requests = 200;

    SharesBench::Engine l_engine;
    TransferQueueManager l_transfers;
    SharesBench::AddShare(MakeShareList(12000));
    const std::vector<std::string> l_paths = PeerPaths();
    if (l_paths.size() < 1 + l_large + l_requests)
    {
        std::fprintf(stderr, "only %zu shared files\n", l_paths.size());
        return 1;
    }
    // The last files are the ones newly asked for.
    const std::vector<std::string> l_fresh(l_paths.end() - std::ptrdiff_t(l_requests), l_paths.end());

    ItemPtr(d.GetType("user")->GetItem(USER)).NewItem("is_online");
    SetSetting("upload_slots", "2");
    AddQueued(l_transfers, l_paths[0], 1);
    l_transfers.SetUploadEntryStatus(EntryOf(l_paths[0]), "uploading");
    for (std::size_t l_index = 1; l_index <= l_small; ++l_index)
        AddQueued(l_transfers, l_paths[l_index], static_cast<long long>(l_index + 1));
    const std::vector<std::string> l_repeatedSmall(l_paths.begin() + 1, l_paths.begin() + 1 + l_small);

    const double l_newSmall = NewRequests(l_transfers, l_fresh);
    const double l_repeatSmall = RepeatedRequests(l_transfers, l_repeatedSmall);

    for (std::size_t l_index = l_small + 1; l_index <= l_large; ++l_index)
        AddQueued(l_transfers, l_paths[l_index], static_cast<long long>(l_index + 1));
    const std::vector<std::string> l_repeatedLarge(l_paths.begin() + std::ptrdiff_t(l_large + 1 - l_small), l_paths.begin() + std::ptrdiff_t(l_large + 1));

    const double l_newLarge = NewRequests(l_transfers, l_fresh);
    const double l_repeatLarge = RepeatedRequests(l_transfers, l_repeatedLarge);
    if (l_transfers.QueuedUploadCount() != int(l_large) || l_transfers.IsFreeToUpload() != true)
    {
        std::fprintf(stderr, "queue of %d entries\n", l_transfers.QueuedUploadCount());
        return 1;
    }

    std::printf("new request, last in line: %.4f ms with %zu queued, %.4f ms with %zu\n", l_newSmall, l_small, l_newLarge, l_large);
    std::printf("%-40s / %-30s ratio %8.4f\n", "new request, 10,000 queued", "with 10 queued", l_newLarge / l_newSmall);
    std::printf("repeated request: %.4f ms with %zu queued, %.4f ms with %zu\n", l_repeatSmall, l_small, l_repeatLarge, l_large);
    std::printf("%-40s / %-30s ratio %8.4f\n", "repeated request, 10,000 queued", "with 10 queued", l_repeatLarge / l_repeatSmall);
    return 0;
}
