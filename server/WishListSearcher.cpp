#include "server/WishListSearcher.h"

#include "data/Assert.h"
#include "data/Data.h"
#include "data/Log.h"
#include "data/Utils.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <climits>
#include <list>

WishListSearcher* wishListSearcher = nullptr;

namespace
{
    const char* const kLog = "Wish List";
    const char* const kIndexKey = "wish_list_search_index";
    const char* const kWaitKey = "wish_list_wait";
}

WishListSearcher::WishListSearcher(QObject* ip_parent) : QObject(ip_parent)
{
    QF_ASSERT(gp_server != nullptr);
    wishListSearcher = this;
    connect(gp_server, &Server::WishListWait, this, &WishListSearcher::OnWishListWait);
    SetRunTimeValue(kIndexKey, "0");
    connect(&m_searchTimer, &QTimer::timeout, this, &WishListSearcher::OnSearchTimerTimeout);
}

WishListSearcher::~WishListSearcher()
{
    if (wishListSearcher == this)
        wishListSearcher = nullptr;
}

void WishListSearcher::OnWishListWait(unsigned int i_waitPeriod)
{
    SetRunTimeValue(kWaitKey, ToString(i_waitPeriod));
    m_searchTimer.stop();

    // The period comes from the server: in 32 bits a large one would wrap to a short
    // interval, and the timer takes no more than INT_MAX milliseconds.
    const quint64 l_milliseconds = quint64(i_waitPeriod) * 1000u;
    Log(kLog, 1, QString("Wish list wait period set to %1 milliseconds").arg(l_milliseconds));

    // A zero interval would search on every pass of the event loop.
    if (l_milliseconds == 0)
        return;
    m_searchTimer.setInterval(l_milliseconds > quint64(INT_MAX) ? INT_MAX : int(l_milliseconds));
    m_searchTimer.setSingleShot(false);
    m_searchTimer.start();
}

void WishListSearcher::OnSearchTimerTimeout()
{
    // Read as every stored number is; an index without a number starts over.
    int l_index = 0;
    if (!ReadLeadingNumber(GetRunTimeValue(kIndexKey), l_index))
        l_index = 0;

    const std::list<Item*> l_entries =
        d.GetType("wish_list_item_enabled")->GetItems().GetItems("wish_list_item").SortAlphabetic(true);
    if (l_entries.empty())
        return;

    // Entries may have been removed or disabled since the index was stored, so it
    // can lie at or beyond the end.
    auto l_chosen = l_entries.begin();
    if (l_index > 0)
        std::advance(l_chosen, std::size_t(l_index) % l_entries.size());
    const std::string l_text = (*l_chosen)->GetValue();

    gp_server->FileSearch(l_text, true);
    Log(kLog, 1,
        QString("Sent wish list search: %1").arg(QString::fromLatin1(l_text.data(), qsizetype(l_text.size()))));

    const unsigned int l_next = static_cast<unsigned int>(l_index) + 1u;
    SetRunTimeValue(kIndexKey, l_next < l_entries.size() ? ToString(l_next) : std::string("0"));
}
