#include "data/DelayedInvoker.h"

#include <QTimer>

DelayedInvoker* delayedInvoker = nullptr;

DelayedInvoker::DelayedInvoker(QObject* ip_parent) : QObject(ip_parent)
{
    delayedInvoker = this;
}

DelayedInvoker::~DelayedInvoker()
{
    if (delayedInvoker == this)
        delayedInvoker = nullptr;
}

void DelayedInvoker::Invoke(QObject* ip_object, QString i_slot, int i_milliseconds)
{
    // A bare "Sort()" names the same slot as SLOT(Sort()); both must fold into one
    // pending call and reach connect() with the method code in front.
    if (i_slot.isEmpty() || !i_slot.at(0).isDigit())
        i_slot.prepend(QChar('0' + QSLOT_CODE));
    Call l_call(ip_object, i_slot);
    if (m_slotTimerMap.count(l_call))
        return;

    QTimer* lp_timer = new QTimer(this);
    connect(lp_timer, SIGNAL(timeout()), this, SLOT(OnTimeout()));
    connect(lp_timer, SIGNAL(timeout()), ip_object, i_slot.toLatin1().constData());
    // A pending call of a destroyed target would otherwise block a later object
    // that happens to get the same address.
    connect(ip_object, &QObject::destroyed, this, &DelayedInvoker::OnTargetDestroyed, Qt::UniqueConnection);
    lp_timer->setInterval(i_milliseconds);
    lp_timer->setSingleShot(true);
    m_slotTimerMap[l_call] = lp_timer;
    m_timerSlotMap[lp_timer] = l_call;
    lp_timer->start();
}

void DelayedInvoker::OnTimeout()
{
    QTimer* lp_timer = qobject_cast<QTimer*>(sender());
    auto l_it = m_timerSlotMap.find(lp_timer);
    if (l_it == m_timerSlotMap.end())
        return;
    m_slotTimerMap.erase(l_it->second);
    m_timerSlotMap.erase(l_it);
    lp_timer->deleteLater();
}

void DelayedInvoker::OnTargetDestroyed(QObject* ip_object)
{
    for (auto l_it = m_timerSlotMap.begin(); l_it != m_timerSlotMap.end();)
    {
        if (l_it->second.first != ip_object)
        {
            ++l_it;
            continue;
        }
        m_slotTimerMap.erase(l_it->second);
        l_it->first->stop();
        l_it->first->deleteLater();
        l_it = m_timerSlotMap.erase(l_it);
    }
}
