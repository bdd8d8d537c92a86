// The upload queue: entries for other users' requests, their order, the start of
// offers while slots are free, status changes with their teardown, and removal.

#include "transfers/TransferQueueManager.h"

#include "transfers/TransferQueueHelpers.h"

#include "transfers/UploadQueueIndex.h"
#include "transfers/UploadThread.h"

#include "data/Log.h"
#include "peer/PeerMessenger.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "shares/SharedFoldersManager.h"

#include <QFile>
#include <QTcpSocket>

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <vector>

using namespace TransferQueueHelpers;

namespace
{




    // Activity is a property of the status item, not of the entry. An entry is active when its
    // current status carries "is_active", and an entry without a status is never active.
    bool IsActive(ItemPtr i_upload)
    {
        ItemPtr l_status = i_upload.HasItem("upload_entry_status");
        return !l_status.IsNull() && l_status.IsConnected("is_active");
    }

    // Collects every entry linked to any status flagged active. Its size is what the slot checks
    // compare with "upload_slots".
    ItemSet ActiveUploads()
    {
        ItemSet l_active;
        for (Item* lp_status : d.GetType("upload_entry_status")->GetItems())
            if (ItemPtr(lp_status).IsConnected("is_active"))
                l_active.Add(ItemPtr(lp_status).GetItems("upload_entry"));
        return l_active;
    }

    // Checks the declared type names so that "unshared" is used only when that type exists.
    bool IsDeclared(const char* ip_type)
    {
        TypeMap l_types;
        d.GetTypes(l_types);
        return l_types.count(ip_type) != 0;
    }
}

// ---------------------------------------------------------------------------
// Status and teardown

void TransferQueueManager::SetUploadEntryStatus(ItemPtr i_upload, std::string i_status)
{
    // Teardown happens only when an entry moves from an active status to an inactive one. A change
    // between two inactive statuses, or into an active one, only records the new status.
    const bool l_wasActive = IsActive(i_upload);
    SetTransferStatus(i_upload, "upload_entry_status", i_status);
    if (!l_wasActive || IsActive(i_upload))
        return;
    DisposeOfTransfer(i_upload, false);
    if (i_status == "aborted")
    {
        ItemPtr l_user = i_upload.HasItem("user");
        ItemPtr l_file = i_upload.HasItem("shared_file");
        LogQueue(1, QString("Upload of %1 to %2 aborted, sending upload failed notification.")
                        .arg(Utf8(ValueOf(l_file, "shared_file_name")), Latin1(l_user.IsNull() ? std::string() : l_user->GetValue())));
        // The failure message carries the file name as the peer asked for it, not the local path,
        // so the peer can match it.
        MemStream l_message;
        l_message.Write(46u);
        l_message.Write(ValueOf(i_upload, "filename_as_requested"));
        if (peerMessenger != nullptr && !l_user.IsNull())
            peerMessenger->SendMessage(l_user->GetValue(), l_message);
    }
    // The speed limit is worked out again once an upload has left the active statuses.
    DetermineUploadSpeedLimit();
}

void TransferQueueManager::RemoveUpload(ItemPtr i_upload)
{
    // The transfer is disposed of first while the entry still names its worker, socket, file and
    // counters; once the item is removed those links would be gone.
    DisposeOfTransfer(i_upload, false);
    i_upload.Remove();
}

// ---------------------------------------------------------------------------
// Requests

ItemPtr TransferQueueManager::FindSharedFile(const std::string& i_path)
{
    // Null when there is no shares manager, which makes every request a denial.
    return sharedFoldersManager == nullptr ? ItemPtr() : sharedFoldersManager->GetSharedFileItem(i_path);
}

bool TransferQueueManager::IsSharedWith(ItemPtr i_file, const std::string& i_user)
{
    return !i_file.IsNull() && sharedFoldersManager != nullptr && sharedFoldersManager->IsFileSharedWithUser(i_file, i_user);
}

void TransferQueueManager::OnQueueUploadRequested(std::string i_user, std::string i_file)
{
    LogQueue(1, QString("Queue upload requested by %1 for file %2").arg(Latin1(i_user), Latin1(i_file)));
    // Only the lookup uses "/" separators, so "music\a.mp3" is looked up as "music/a.mp3". The raw
    // name is kept as "filename_as_requested" and used in every reply.
    std::string l_path = i_file;
    std::replace(l_path.begin(), l_path.end(), '\\', '/');
    ItemPtr l_file = FindSharedFile(l_path);
    // An unknown file and a file not shared with this user get the same denial.
    if (l_file.IsNull() || !IsSharedWith(l_file, i_user))
    {
        LogQueue(2, "Denied, file not shared");
        if (peerMessenger != nullptr)
            peerMessenger->DenyUpload(i_user, i_file, "File not shared.");
        return;
    }

    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    ItemSet l_existing = d.GetItems(l_user, l_file, "upload_entry");
    // There is one entry per user and file. A repeat request re-queues a finished or failed entry
    // and leaves a queued or active one untouched.
    if (!l_existing.empty())
    {
        ItemPtr l_upload = *l_existing.begin();
        const std::string l_status = ValueOf(l_upload, "upload_entry_status");
        if (l_status != "queued" && !IsActive(l_upload))
        {
            LogQueue(2, QString("%1, re-queueing").arg(Latin1(l_status)));
            SetUploadEntryStatus(l_upload, "queued");
            StartNewUploads();
        }
        else
            LogQueue(2, "Already queued");
        return;
    }

    // The views follow a new entry by its user, file and requested name, in this
    // order, before its status says it is there.
    ItemPtr l_upload = d.GetType("upload_entry")->NewItem();
    l_upload.Connect(l_user);
    l_upload.Connect(l_file);
    l_upload.Connect(d.GetType("filename_as_requested")->GetItem(i_file));
    SetUploadEntryStatus(l_upload, "queued");
    // The arrival number comes from a persistent counter: the first request gets 1 and stores 2.
    // It breaks ties in UploadEntrySortCompare, so it must be connected before OrderNewUpload.
    const long long l_order = SettingNumber("transfer_order_counter", 1);
    l_upload.Connect(d.GetType("upload_order")->GetItem(l_order));
    SetSetting("transfer_order_counter", ToString(l_order + 1));
    OrderNewUpload(l_upload);
    LogQueue(2, "Queued");
    if (gp_server != nullptr)
        gp_server->TrackUser(i_user);
    StartNewUploads();
}

// ---------------------------------------------------------------------------
// Order

int TransferQueueManager::GetUserGroupDownloadPriority(std::string i_user)
{
    // Returns the highest download priority among the user-list groups that contain the user.
    // Groups with priorities 2 and 5 give 5, and an unlisted user gives 0.
    ItemPtr l_user = d.GetType("user")->HasItem(i_user);
    ItemPtr l_listed = l_user.IsNull() ? ItemPtr() : l_user.HasItem("in_user_list");
    if (l_listed.IsNull())
        return 0;
    int l_priority = 0;
    for (Item* lp_group : l_listed.GetItems("user_list_group"))
    {
        ItemPtr l_groupPriority = ItemPtr(lp_group).HasItem("group_download_priority");
        if (!l_groupPriority.IsNull())
            l_priority = std::max(l_priority, static_cast<int>(NumberOf(l_groupPriority->GetValue(), 0)));
    }
    return l_priority;
}

// Entries of different users are ordered by higher group priority, then privileged before
// unprivileged. Entries of the same user, or with a missing user, go straight to the lower
// "upload_order". For example, priority 0 with order 3 loses to priority 2 with order 9.
bool TransferQueueManager::UploadEntrySortCompare(ItemPtr i_first, ItemPtr i_second)
{
    ItemPtr l_firstUser = i_first.HasItem("user");
    ItemPtr l_secondUser = i_second.HasItem("user");
    if (l_firstUser != l_secondUser && !l_firstUser.IsNull() && !l_secondUser.IsNull())
    {
        const int l_firstPriority = GetUserGroupDownloadPriority(l_firstUser->GetValue());
        const int l_secondPriority = GetUserGroupDownloadPriority(l_secondUser->GetValue());
        if (l_firstPriority != l_secondPriority)
            return l_firstPriority > l_secondPriority;
        const bool l_firstPrivileged = l_firstUser.IsConnected("is_privileged");
        const bool l_secondPrivileged = l_secondUser.IsConnected("is_privileged");
        if (l_firstPrivileged != l_secondPrivileged)
            return l_firstPrivileged;
    }
    return ItemNumber(i_first, "upload_order", 0) < ItemNumber(i_second, "upload_order", 0);
}

void TransferQueueManager::OrderNewUpload(ItemPtr i_upload)
{
    // If the new entry sorts after the last placed one, it simply gets that place plus one and
    // nobody moves. Otherwise the whole line is renumbered from 1: new before old place 2 of 1,2,3
    // makes it 2 and the old 2 and 3 become 3 and 4.
    const UploadQueueIndex::Places& l_placed = mp_uploadQueue->GetPlaced();
    Type* lp_order = d.GetType("effective_upload_order");
    // The line without the new entry (which has no place yet, as a rule).
    UploadQueueIndex::Places::const_reverse_iterator l_last = l_placed.rbegin();
    // The entry itself is skipped in case it already holds a place.
    while (l_last != l_placed.rend() && l_last->second == i_upload.mp_item)
        ++l_last;
    if (l_last == l_placed.rend())
    {
        i_upload.Connect(lp_order->GetItem(1));
        return;
    }
    if (UploadEntrySortCompare(l_last->second, i_upload))
    {
        i_upload.Connect(lp_order->GetItem(ItemNumber(l_last->second, "effective_upload_order", 0) + 1));
        return;
    }
    std::vector<Item*> l_line;
    l_line.reserve(l_placed.size() + 1);
    for (const UploadQueueIndex::Place& l_place : l_placed)
        if (l_place.second != i_upload.mp_item)
            l_line.push_back(l_place.second);
    // The entry goes before the first entry it beats, so entries equal to it stay ahead.
    auto l_it = std::find_if(l_line.begin(), l_line.end(), [&](Item* ip_other) { return UploadEntrySortCompare(i_upload, ip_other); });
    l_line.insert(l_it, i_upload.mp_item);
    long long l_position = 1;
    for (Item* lp_upload : l_line)
        ItemPtr(lp_upload).Connect(lp_order->GetItem(l_position++));
}

// ---------------------------------------------------------------------------
// Slots and starting

// The walk goes through the queued entries in line order, but it only meets the
// entries of users who may start one: each online user without an active upload
// has his next queued entry in a heap, and the smallest place goes next.
void TransferQueueManager::StartNewUploads()
{
    ItemSet l_active = ActiveUploads();
    // Free slots are the setting (default 1) minus the active uploads: 3 slots with 1 active
    // allows up to 2 offers in this walk.
    long long l_free = SettingNumber("upload_slots", 1) - static_cast<long long>(l_active.size());
    if (l_free <= 0)
        return;
    std::set<Item*> l_busyUsers;
    for (Item* lp_upload : l_active)
        l_busyUsers.insert(ItemPtr(lp_upload).HasItem("user"));
    const std::map<Item*, UploadQueueIndex::Places>& l_queued = mp_uploadQueue->GetQueuedByUser();
    if (l_queued.empty())
        return;

    using Next = std::pair<UploadQueueIndex::Place, Item*>; // the place, its user
    // A place pairs an order number with its entry. With std::greater, the heap yields the
    // smallest place first.
    std::priority_queue<Next, std::vector<Next>, std::greater<Next>> l_next;
    auto l_mayStart = [&](Item* ip_user) { return ItemPtr(ip_user).IsConnected("is_online") && l_busyUsers.count(ip_user) == 0; };
    // The user's first queued entry at or after i_from, as the line stands now.
    auto l_offerFrom = [&](Item* ip_user, const UploadQueueIndex::Place& i_from) {
        auto l_user = l_queued.find(ip_user);
        if (l_user == l_queued.end())
            return;
        auto l_entry = l_user->second.lower_bound(i_from);
        if (l_entry != l_user->second.end())
            l_next.push(Next(*l_entry, ip_user));
    };
    // This is the smallest possible place, so lower_bound from it yields a user's first queued
    // entry.
    const UploadQueueIndex::Place l_start(std::numeric_limits<qint64>::min(), nullptr);

    // Whichever is fewer: the online users, or the users with queued entries.
    Type* lp_userType = d.GetType("user");
    std::vector<Item*> l_online;
    d.GetType("is_online")->ForEachItem([&](Item* ip_flag) {
        auto l_users = ip_flag->GetTypeItemsMap().find(lp_userType);
        if (l_users != ip_flag->GetTypeItemsMap().end())
            l_online.insert(l_online.end(), l_users->second.begin(), l_users->second.end());
    });
    // The heap is seeded by iterating the smaller group. Each online user is looked up among the
    // queued users, or each queued user is checked for being online; the heap ends the same either
    // way.
    if (l_online.size() < l_queued.size())
    {
        for (Item* lp_user : l_online)
            if (l_busyUsers.count(lp_user) == 0)
                l_offerFrom(lp_user, l_start);
    }
    else
    {
        for (const auto& l_user : l_queued)
            if (l_mayStart(l_user.first))
                l_next.push(Next(*l_user.second.begin(), l_user.first));
    }

    while (!l_next.empty())
    {
        const Next l_top = l_next.top();
        l_next.pop();
        Item* lp_user = l_top.second;
        if (!l_mayStart(lp_user))
            continue;
        // What an earlier step of this walk set off may have changed the user's line.
        auto l_line = l_queued.find(lp_user);
        if (l_line == l_queued.end())
            continue;
        // If the popped entry has left the queue, the user's next later entry is pushed instead of
        // being offered out of turn.
        auto l_entry = l_line->second.lower_bound(l_top.first);
        if (l_entry == l_line->second.end())
            continue;
        if (*l_entry != l_top.first)
        {
            l_next.push(Next(*l_entry, lp_user));
            continue;
        }
        ItemPtr l_upload(l_top.first.second);
        ItemPtr l_user(lp_user);
        // Shares and users change while an entry waits: offer only what the user
        // may still have.
        ItemPtr l_file = l_upload.HasItem("shared_file");
        if (l_file.IsNull() || !IsSharedWith(l_file, l_user->GetValue()))
        {
            LogQueue(2, "Denied, file not shared");
            if (peerMessenger != nullptr)
                peerMessenger->DenyUpload(l_user->GetValue(), ValueOf(l_upload, "filename_as_requested"), "File not shared.");
            // After removal, the user's next entry behind the removed place is pushed, so that
            // user can still start one.
            RemoveUpload(l_upload);
            l_offerFrom(lp_user, l_top.first);
            continue;
        }
        const qint64 l_size = ItemNumber(l_file, "shared_file_size", 0);
        // The req is 0 without a messenger.
        const unsigned int l_req =
            peerMessenger == nullptr ? 0 : peerMessenger->RequestUpload(l_user->GetValue(), ValueOf(l_upload, "filename_as_requested"), l_size);
        SetUploadEntryStatus(l_upload, "requesting");
        // OnFileTransferResponse finds this entry through the req.
        l_upload.Connect(d.GetType("transfer_req")->GetItem(l_req));
        DetermineUploadSpeedLimit();
        // The user is marked busy, so no second offer goes to the same user in this walk.
        l_busyUsers.insert(lp_user);
        if (--l_free == 0)
            break;
    }
}

void TransferQueueManager::SetUploadSlots(int i_slots)
{
    // Only values from 1 to 99 are accepted; others change nothing. Only an increase can free
    // slots, so a decrease leaves running uploads alone.
    if (i_slots < 1 || i_slots > 99)
        return;
    const long long l_previous = SettingNumber("upload_slots", 1);
    SetSetting("upload_slots", ToString(i_slots));
    if (i_slots > l_previous)
        StartNewUploads();
}

bool TransferQueueManager::IsFreeToUpload()
{
    // Compares the same count StartNewUploads subtracts from the slots.
    return static_cast<long long>(ActiveUploads().size()) < SettingNumber("upload_slots", 1);
}

int TransferQueueManager::QueuedUploadCount()
{
    // Counted where the status keeps them: search replies ask for every answer.
    ItemPtr l_queued = d.GetType("upload_entry_status")->HasItem("queued");
    if (l_queued.IsNull())
        return 0;
    // The count is read from the status item's links without building a set of entries.
    const TypeItemsMap& l_links = l_queued->GetTypeItemsMap();
    TypeItemsMap::const_iterator l_entries = l_links.find(d.GetType("upload_entry"));
    return l_entries == l_links.end() ? 0 : static_cast<int>(l_entries->second.size());
}

void TransferQueueManager::UnshareUser(std::string i_user)
{
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    // The "unshared" flag is set only when its type is declared, but the entries are removed
    // either way.
    if (IsDeclared("unshared"))
        l_user.Connect(d.GetType("unshared")->GetGlobalNullItem());
    for (Item* lp_upload : l_user.GetItems("upload_entry"))
    {
        // The peer already has a complete entry's file and refused a denied one
        // itself: a denial would only turn its finished download "denied".
        const std::string l_status = ValueOf(lp_upload, "upload_entry_status");
        if (peerMessenger != nullptr && l_status != "complete" && l_status != "denied")
            peerMessenger->DenyUpload(i_user, ValueOf(lp_upload, "filename_as_requested"), "File not shared.");
        // Every entry of the user is removed whatever its status; active ones are stopped by
        // RemoveUpload.
        RemoveUpload(lp_upload);
    }
}

void TransferQueueManager::ReshareUser(std::string i_user)
{
    ItemPtr l_user = d.GetType("user")->HasItem(i_user);
    // Only the flag is taken off. Removed entries do not come back, so the peer must request
    // again.
    if (!l_user.IsNull() && IsDeclared("unshared"))
        l_user.Disconnect("unshared");
}
