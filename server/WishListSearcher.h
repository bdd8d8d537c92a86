#pragma once

#include <QObject>
#include <QTimer>

// Runs the user's wish-list searches: one enabled entry per tick, in byte order of
// the entry texts, starting over after the last one. The central server decides how
// often; until it has sent a period the timer stays idle and nothing is searched.
// Reads the wish list only. Lives on the GUI thread; reached through
// wishListSearcher.
class WishListSearcher : public QObject
{
    Q_OBJECT

public:
    // Needs gp_server and the settings types. Starts at the first entry; the timer
    // is not started.
    explicit WishListSearcher(QObject* ip_parent = nullptr);
    ~WishListSearcher() override;

    // For tests and diagnostics: the timer that paces the searches.
    const QTimer& GetSearchTimer() const { return m_searchTimer; }

public slots:
    // The period comes in seconds; every call restarts the count, so the next search
    // follows one full period later. A period of 0 leaves the timer stopped.
    void OnWishListWait(unsigned int i_waitPeriod);
    void OnSearchTimerTimeout();

private:
    QTimer m_searchTimer;
};

extern WishListSearcher* wishListSearcher;
