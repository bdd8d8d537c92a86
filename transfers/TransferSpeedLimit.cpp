// The upload speed limit: the engine's share of it per upload, and the allowance
// that the upload workers draw from.

#include "transfers/TransferQueueManager.h"

#include "server/Settings.h"
#include "transfers/TransferQueueHelpers.h"

#include <algorithm>
#include <climits>

#include <QMutexLocker>

void TransferQueueManager::DetermineUploadSpeedLimit()
{
    // The setting is read as a 64-bit number and clamped into int range, so an oversized stored
    // value becomes INT_MAX instead of wrapping.
    const int l_total = static_cast<int>(std::clamp<qint64>(TransferQueueHelpers::SettingNumber("upload_speed_limit", 0), INT_MIN, INT_MAX));
    // A limit is in force only when it is positive and switched on; a zero or negative limit turns
    // it off whatever the switch says.
    const bool l_inForce = l_total > 0 && IsSettingOn("upload_speed_limit_enabled");
    if (!l_inForce)
    {
        QMutexLocker l_lock(&m_uploadSpeedAccessMutex);
        // Zero in both fields means no limit; upload workers skip throttling when their per-upload
        // limit reads 0.
        m_maxKBPerSecond = 0;
        m_maxKBPerSecondPerUpload = 0;
        return;
    }
    // Offers the peer has not answered yet hold a share too.
    std::size_t l_active = 0;
    // Every upload entry under an active status counts, whichever its status item.
    for (Item* lp_status : d.GetType("upload_entry_status")->GetItems())
        if (ItemPtr(lp_status).IsConnected("is_active"))
            l_active += ItemPtr(lp_status).GetItems("upload_entry").size();
    // Example: 100 KB/s over 3 active entries gives each 33; with none active, one share is the
    // whole limit.
    const int l_share = l_active > 0 ? static_cast<int>(l_total / static_cast<long long>(l_active)) : l_total;
    QMutexLocker l_lock(&m_uploadSpeedAccessMutex);
    m_maxKBPerSecond = l_total;
    // Integer division can give 0, as 2 KB/s over 5 uploads does; a floor of 1 keeps the limit in
    // force, since workers read 0 as no limit and divide by it.
    m_maxKBPerSecondPerUpload = l_share == 0 ? 1 : l_share;
    // The shared allowance starts afresh, so credit earned under the old limit is not spent under
    // the new one.
    m_uploadCredit = 0;
}

void TransferQueueManager::EnableUploadSpeedLimit(bool i_enable)
{
    SetSetting("upload_speed_limit_enabled", i_enable ? "yes" : "no");
    DetermineUploadSpeedLimit();
}

void TransferQueueManager::SetUploadSpeedLimit(int i_limit)
{
    SetSetting("upload_speed_limit", ToString(i_limit));
    DetermineUploadSpeedLimit();
}

int TransferQueueManager::GetUploadSpeed()
{
    QMutexLocker l_lock(&m_uploadSpeedAccessMutex);
    return m_maxKBPerSecond;
}

int TransferQueueManager::GetUploadSpeedPerUpload()
{
    QMutexLocker l_lock(&m_uploadSpeedAccessMutex);
    return m_maxKBPerSecondPerUpload;
}

qint64 TransferQueueManager::SettleUploadCredit(qint64 i_unsettled)
{
    QMutexLocker l_lock(&m_uploadSpeedAccessMutex);
    // Credit covers the bytes fully or in part, and the rest is returned for the caller to sleep
    // off. Example: credit 3000 against 5000 returns 2000 and leaves 0; credit 8000 against 5000
    // returns 0 and leaves 3000.
    if (i_unsettled >= m_uploadCredit)
    {
        i_unsettled -= m_uploadCredit;
        m_uploadCredit = 0;
        return i_unsettled;
    }
    m_uploadCredit -= i_unsettled;
    return 0;
}

void TransferQueueManager::EarnUploadCredit(qint64 i_bytes)
{
    QMutexLocker l_lock(&m_uploadSpeedAccessMutex);
    m_uploadCredit += i_bytes;
}

qint64 TransferQueueManager::GetUploadCredit()
{
    QMutexLocker l_lock(&m_uploadSpeedAccessMutex);
    return m_uploadCredit;
}
