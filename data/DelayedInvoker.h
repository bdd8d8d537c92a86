#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <utility>

class QTimer;

// Calls a slot of an object once after a delay; a request for a call that is
// already pending is ignored, so a burst of requests gives one call, one delay
// after the first request.
class DelayedInvoker : public QObject
{
    Q_OBJECT
public:
    explicit DelayedInvoker(QObject* ip_parent = nullptr);
    ~DelayedInvoker() override;

    // i_slot is a slot signature as SLOT() makes it ("1Sort()") or the bare
    // signature ("Sort()").
    void Invoke(QObject* ip_object, QString i_slot, int i_milliseconds);

public slots:
    void OnTimeout();

private slots:
    void OnTargetDestroyed(QObject* ip_object);

private:
    typedef std::pair<QObject*, QString> Call;
    std::map<Call, QTimer*> m_slotTimerMap;
    std::map<QTimer*, Call> m_timerSlotMap;
};

extern DelayedInvoker* delayedInvoker;
