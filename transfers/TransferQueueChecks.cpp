// The half-minute look after transfers that wait on a peer.

#include "transfers/TransferQueueManager.h"

#include "transfers/TransferQueueHelpers.h"

#include "data/Log.h"

using namespace TransferQueueHelpers;

namespace
{
    // Ten minutes between place-in-line requests to the same user.
    constexpr qint64 PLACE_IN_LINE_INTERVAL_MS = 600000;


    // Milliseconds from a stamp to now; a stamp that does not read back counts as 0.
    qint64 AgeOf(ItemPtr i_stamp, const QDateTime& i_now)
    {
        if (i_stamp.IsNull())
            return 0;
        const QDateTime l_time = QDateTime::fromString(QString::fromLatin1(i_stamp->GetValue().c_str()), Qt::TextDate);
        return l_time.isValid() ? l_time.msecsTo(i_now) : 0;
    }
}

void TransferQueueManager::EveryHalfMinute()
{
    // Stamps hold whole seconds: a change at 12:00:00.9 times out at 12:00:30.0.
    const QDateTime l_now = CurrentTime();

    ItemSet l_waiting;
    // Uploads in either waiting phase are collected into one set first and are aborted only
    // afterwards, in the loop below.
    for (const char* lp_status : {"requesting", "connecting"})
    {
        ItemPtr l_status = d.GetType("upload_entry_status")->HasItem(lp_status);
        if (!l_status.IsNull())
            l_waiting.Add(l_status.GetItems("upload_entry"));
    }
    bool l_aborted = false;
    for (Item* lp_item : l_waiting)
    {
        ItemPtr l_upload(lp_item);
        // An upload is left alone if it has been in its phase for less than m_phaseTimeOutMs, or
        // if its stamp is missing or unreadable.
        if (AgeOf(l_upload.HasItem("last_status_change_time"), l_now) < m_phaseTimeOutMs)
            continue;
        ItemPtr l_user = l_upload.HasItem("user");
        ItemPtr l_name = l_upload.HasItem("shared_file").HasItem("shared_file_name");
        const std::string l_status = l_upload.HasItem("upload_entry_status")->GetValue();
        Log("Transfer Queue", 1,
            QString("Upload of %1 to %2 timed out in %3 phase, aborting")
                .arg(l_name.IsNull() ? QString() : QString::fromUtf8(l_name->GetValue().c_str()),
                     l_user.IsNull() ? QString() : Latin1(l_user->GetValue()), Latin1(l_status)));
        SetUploadEntryStatus(l_upload, "aborted");
        l_aborted = true;
    }
    // New uploads are started once per pass, and only if some upload was aborted.
    if (l_aborted)
        StartNewUploads();

    ItemPtr l_queued = d.GetType("download_entry_status")->HasItem("queued");
    if (l_queued.IsNull())
        return;
    // One whole-second stamp is shared by every user asked in this pass.
    const std::string l_stamp = CurrentTime().toString(Qt::TextDate).toLatin1().toStdString();
    for (Item* lp_user : l_queued.GetItems("download_entry").GetItems("user"))
    {
        ItemPtr l_user(lp_user);
        // Users who are offline, or who are already sending us a file, are not asked.
        if (!l_user.IsConnected("is_online") || IsActivelyDownloadingFromUser(l_user->GetValue()))
            continue;
        ItemPtr l_asked = l_user.HasItem("last_place_in_line_request_time");
        // A user who was never asked is asked now. One asked 9 minutes 59 seconds ago waits for a
        // later pass.
        if (!l_asked.IsNull() && AgeOf(l_asked, l_now) < PLACE_IN_LINE_INTERVAL_MS)
            continue;
        RequestUserDownloadsPlaceInLine(l_user->GetValue());
        // Connecting the stamp records when this user was last asked, and the check above reads it
        // on later passes.
        l_user.Connect(d.GetType("last_place_in_line_request_time")->GetItem(l_stamp));
    }
}
