// The upload queue: entries for other users' requests, their order, the start of
// offers while slots are free, status changes with their teardown, and removal.

#include "transfers/TransferQueueManager.h"

#include "transfers/TransferQueueHelpers.h"

#include "transfers/UploadThread.h"

#include "data/Log.h"
#include "peer/PeerMessenger.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "shares/SharedFoldersManager.h"

#include <QFile>
#include <QTcpSocket>

#include <algorithm>
#include <list>

using namespace TransferQueueHelpers;

namespace
{




    bool IsActive(ItemPtr i_upload)
    {
        ItemPtr l_status = i_upload.HasItem("upload_entry_status");
        return !l_status.IsNull() && l_status.IsConnected("is_active");
    }

    ItemSet ActiveUploads()
    {
        ItemSet l_active;
        for (Item* lp_status : d.GetType("upload_entry_status")->GetItems())
            if (ItemPtr(lp_status).IsConnected("is_active"))
                l_active.Add(ItemPtr(lp_status).GetItems("upload_entry"));
        return l_active;
    }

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
        MemStream l_message;
        l_message.Write(46u);
        l_message.Write(ValueOf(i_upload, "filename_as_requested"));
        if (peerMessenger != nullptr && !l_user.IsNull())
            peerMessenger->SendMessage(l_user->GetValue(), l_message);
    }
    DetermineUploadSpeedLimit();
}

void TransferQueueManager::RemoveUpload(ItemPtr i_upload)
{
    DisposeOfTransfer(i_upload, false);
    i_upload.Remove();
}

// ---------------------------------------------------------------------------
// Requests

ItemPtr TransferQueueManager::FindSharedFile(const std::string& i_path)
{
    return sharedFoldersManager == nullptr ? ItemPtr() : sharedFoldersManager->GetSharedFileItem(i_path);
}

bool TransferQueueManager::IsSharedWith(ItemPtr i_file, const std::string& i_user)
{
    return !i_file.IsNull() && sharedFoldersManager != nullptr && sharedFoldersManager->IsFileSharedWithUser(i_file, i_user);
}

void TransferQueueManager::OnQueueUploadRequested(std::string i_user, std::string i_file)
{
    LogQueue(1, QString("Queue upload requested by %1 for file %2").arg(Latin1(i_user), Latin1(i_file)));
    std::string l_path = i_file;
    std::replace(l_path.begin(), l_path.end(), '\\', '/');
    ItemPtr l_file = FindSharedFile(l_path);
    if (l_file.IsNull() || !IsSharedWith(l_file, i_user))
    {
        LogQueue(2, "Denied, file not shared");
        if (peerMessenger != nullptr)
            peerMessenger->DenyUpload(i_user, i_file, "File not shared.");
        return;
    }

    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    ItemSet l_existing = d.GetItems(l_user, l_file, "upload_entry");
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
    std::list<Item*> l_placed = d.GetType("upload_entry")->GetItems().SortNumericBy("effective_upload_order", true);
    l_placed.remove(i_upload.mp_item);
    Type* lp_order = d.GetType("effective_upload_order");
    if (l_placed.empty())
    {
        i_upload.Connect(lp_order->GetItem(1));
        return;
    }
    if (UploadEntrySortCompare(l_placed.back(), i_upload))
    {
        i_upload.Connect(lp_order->GetItem(ItemNumber(l_placed.back(), "effective_upload_order", 0) + 1));
        return;
    }
    auto l_it = std::find_if(l_placed.begin(), l_placed.end(), [&](Item* ip_other) { return UploadEntrySortCompare(i_upload, ip_other); });
    l_placed.insert(l_it, i_upload.mp_item);
    long long l_position = 1;
    for (Item* lp_upload : l_placed)
        ItemPtr(lp_upload).Connect(lp_order->GetItem(l_position++));
}

// ---------------------------------------------------------------------------
// Slots and starting

void TransferQueueManager::StartNewUploads()
{
    ItemSet l_active = ActiveUploads();
    long long l_free = SettingNumber("upload_slots", 1) - static_cast<long long>(l_active.size());
    if (l_free <= 0)
        return;
    ItemPtr l_queued = d.GetType("upload_entry_status")->HasItem("queued");
    if (l_queued.IsNull())
        return;
    std::set<Item*> l_busyUsers;
    for (Item* lp_upload : l_active)
        l_busyUsers.insert(ItemPtr(lp_upload).HasItem("user"));
    for (Item* lp_item : l_queued.GetItems("upload_entry").SortNumericBy("effective_upload_order", true))
    {
        ItemPtr l_upload(lp_item);
        ItemPtr l_user = l_upload.HasItem("user");
        if (l_user.IsNull() || !l_user.IsConnected("is_online") || l_busyUsers.count(l_user) != 0)
            continue;
        // Shares and users change while an entry waits: offer only what the user
        // may still have.
        ItemPtr l_file = l_upload.HasItem("shared_file");
        if (l_file.IsNull() || !IsSharedWith(l_file, l_user->GetValue()))
        {
            LogQueue(2, "Denied, file not shared");
            if (peerMessenger != nullptr)
                peerMessenger->DenyUpload(l_user->GetValue(), ValueOf(l_upload, "filename_as_requested"), "File not shared.");
            RemoveUpload(l_upload);
            continue;
        }
        const qint64 l_size = ItemNumber(l_upload.HasItem("shared_file"), "shared_file_size", 0);
        const unsigned int l_req =
            peerMessenger == nullptr ? 0 : peerMessenger->RequestUpload(l_user->GetValue(), ValueOf(l_upload, "filename_as_requested"), l_size);
        SetUploadEntryStatus(l_upload, "requesting");
        l_upload.Connect(d.GetType("transfer_req")->GetItem(l_req));
        DetermineUploadSpeedLimit();
        l_busyUsers.insert(l_user);
        if (--l_free == 0)
            break;
    }
}

void TransferQueueManager::SetUploadSlots(int i_slots)
{
    if (i_slots < 1 || i_slots > 99)
        return;
    const long long l_previous = SettingNumber("upload_slots", 1);
    SetSetting("upload_slots", ToString(i_slots));
    if (i_slots > l_previous)
        StartNewUploads();
}

bool TransferQueueManager::IsFreeToUpload()
{
    return static_cast<long long>(ActiveUploads().size()) < SettingNumber("upload_slots", 1);
}

int TransferQueueManager::QueuedUploadCount()
{
    ItemPtr l_queued = d.GetType("upload_entry_status")->HasItem("queued");
    return l_queued.IsNull() ? 0 : static_cast<int>(l_queued.GetItems("upload_entry").size());
}

void TransferQueueManager::UnshareUser(std::string i_user)
{
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    if (IsDeclared("unshared"))
        l_user.Connect(d.GetType("unshared")->GetGlobalNullItem());
    for (Item* lp_upload : l_user.GetItems("upload_entry"))
    {
        // The peer already has a complete entry's file and refused a denied one
        // itself: a denial would only turn its finished download "denied".
        const std::string l_status = ValueOf(lp_upload, "upload_entry_status");
        if (peerMessenger != nullptr && l_status != "complete" && l_status != "denied")
            peerMessenger->DenyUpload(i_user, ValueOf(lp_upload, "filename_as_requested"), "File not shared.");
        RemoveUpload(lp_upload);
    }
}

void TransferQueueManager::ReshareUser(std::string i_user)
{
    ItemPtr l_user = d.GetType("user")->HasItem(i_user);
    if (!l_user.IsNull() && IsDeclared("unshared"))
        l_user.Disconnect("unshared");
}
