// The held counts that the bounds and the repeat rule of search replies ask,
// checked against a walk of the graph after every step of a random but seeded run
// of changes: results and replies made, linked, relinked, unlinked and removed,
// searches made, relinked to their texts and their wish-list flag and removed,
// users, folders, names and texts removed, and sweeps. The counts follow the
// graph's events, so any way of changing it that they miss shows here.

#include <QtTest>

#include "peer/HeldSearchResults.h"
#include "support/ServerScene.h"

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace
{
    // With two or three values in each pool, random picks often repeat, so one user, folder, name
    // or text item ends up shared by several replies, results or searches.
    const char* const kTexts[] = {"blue", "red"};
    const char* const kUsers[] = {"u0", "u1", "u2"};
    const char* const kFolders[] = {"F0", "F1"};
    const char* const kNames[] = {"n0", "n1", "n2"};
    // Searches are keyed by a token from 1 to kTokens. AnyRequest picks among these as text, and
    // Compare looks each one up by number, so every search the run can make is found by the walk.
    constexpr unsigned int kTokens = 4;

    // The item of a valued type with that value, made when i_make; else null.
    ItemPtr Valued(const char* ip_type, const std::string& i_value, bool i_make)
    {
        Type* lp_type = d.GetType(ip_type);
        // Every lookup passes false: Compare, the relinks to an existing search and the removals
        // add no item to the graph whose events the counts follow.
        return i_make ? ItemPtr(lp_type->NewItem(i_value)) : lp_type->HasItem(i_value);
    }

    // Two searches count as one when they are the same, or when both are wish-list
    // searches for one text: the runs of one wish.
    bool SameSearch(ItemPtr i_one, ItemPtr i_other)
    {
        // A search always matches itself, flagged or not. A plain search matches only itself.
        if (i_one == i_other)
            return true;
        if (!i_one.IsConnected("wishlist_search") || !i_other.IsConnected("wishlist_search"))
            return false;
        // The null check keeps two wish-list searches that have no text apart. Without it, the
        // null of one would equal the null of the other and they would be merged.
        ItemPtr l_text = i_one.HasItem("search_request_text");
        return !l_text.IsNull() && l_text == i_other.HasItem("search_request_text");
    }

    // One seeded run of changes to the search items of the graph.
    class Run
    {
    public:
        // The whole run draws from this one generator, so a seed fixes every choice, and so every
        // step.
        explicit Run(unsigned int i_seed) : m_random(i_seed) {}

        // One random change; what it was. The lists it picks from hold only live
        // items: Compare, after every step, has pruned them.
        QString Step()
        {
            // Out of twelve draws, a result is made on three, a reply or a removal on two each,
            // and a search, each kind of relink and a sweep on one each.
            switch (Pick(12))
            {
            case 0:
                return MakeRequest();
            case 1:
            case 2:
                return MakeReply();
            case 3:
            case 4:
            case 5:
                return MakeResult();
            case 6:
                return RelinkReply();
            case 7:
                return RelinkResult();
            case 8:
                return RelinkRequest();
            case 9:
            case 10:
                return RemoveSomething();
            default:
                // A sweep may take replies and results that were left unlinked. They stay in the
                // lists until Prune drops them in the next Compare.
                d.RemoveDisconnectedItems();
                return "sweep";
            }
        }

        // Where the counts and the walk of the graph differ, or an empty text.
        QString Compare(const HeldSearchResults& i_held)
        {
            // Without the prune, the walk would count results that a removal or sweep has already
            // taken.
            Prune();
            // What the graph holds, walked from every result.
            std::map<Item*, std::size_t> l_bySearch;
            std::map<std::pair<Item*, Item*>, std::size_t> l_bySearchAndUser;
            std::set<std::tuple<Item*, Item*, Item*>> l_reported;
            std::vector<ItemPtr> l_requests;
            // A removed search is simply not found by its token, so it leaves no stale entry here.
            for (unsigned int l_token = 1; l_token <= kTokens; ++l_token)
                if (ItemPtr l_request = d.GetType("search_request")->HasItem(l_token); !l_request.IsNull())
                    l_requests.push_back(l_request);
            // A result with a user, folder and name counts as reported even when its reply is tied
            // to no search.
            for (ItemPtr l_result : m_results)
            {
                ItemPtr l_reply = l_result.HasItem("search_results");
                if (l_reply.IsNull())
                    continue;
                ItemPtr l_user = l_reply.HasItem("user");
                ItemPtr l_folder = l_result.HasItem("search_result_file_folder");
                ItemPtr l_name = l_result.HasItem("search_result_file_name");
                // Only whole triples are recorded, so no triple in l_reported holds a null item.
                if (!l_user.IsNull() && !l_folder.IsNull() && !l_name.IsNull())
                    l_reported.insert({l_user, l_folder, l_name});
                ItemPtr l_search = l_reply.HasItem("search_request");
                if (l_search.IsNull())
                    continue;
                // A result counts once for each search it matches. Take searches 1 and 2, both
                // wishes for "blue", and one result in a reply to 1: both l_bySearch[1] and
                // l_bySearch[2] become 1.
                for (ItemPtr l_request : l_requests)
                    if (SameSearch(l_request, l_search))
                    {
                        ++l_bySearch[l_request];
                        if (!l_user.IsNull())
                            ++l_bySearchAndUser[{l_request, l_user}];
                    }
            }

            for (ItemPtr l_request : l_requests)
            {
                // In the messages, the walk's number follows "holds" and the held count follows
                // "counted".
                if (i_held.HeldFor(l_request) != l_bySearch[l_request])
                    return QString("search %1 holds %2 results, counted %3")
                        .arg(l_request.AsCStr())
                        .arg(l_bySearch[l_request])
                        .arg(i_held.HeldFor(l_request));
                // Users that were never made, or were removed, have no item and are skipped.
                for (const char* lp_userName : kUsers)
                {
                    ItemPtr l_user = Valued("user", lp_userName, false);
                    if (l_user.IsNull())
                        continue;
                    // Read even when no result of this user matched, so that a held count above
                    // zero still fails.
                    const std::size_t l_walked = l_bySearchAndUser[{l_request, l_user}];
                    if (i_held.HeldFor(l_request, l_user) != l_walked)
                        return QString("search %1 holds %2 results of %3, counted %4")
                            .arg(l_request.AsCStr())
                            .arg(l_walked)
                            .arg(lp_userName)
                            .arg(i_held.HeldFor(l_request, l_user));
                }
            }
            // All 18 triples of the pools are checked, including those whose items do not exist. A
            // missing item gives a null, no walked triple holds a null, so the counts must then
            // say no.
            for (const char* lp_userName : kUsers)
                for (const char* lp_folderName : kFolders)
                    for (const char* lp_nameText : kNames)
                    {
                        ItemPtr l_user = Valued("user", lp_userName, false);
                        ItemPtr l_folder = Valued("search_result_file_folder", lp_folderName, false);
                        ItemPtr l_name = Valued("search_result_file_name", lp_nameText, false);
                        const bool l_walked = l_reported.count({l_user, l_folder, l_name}) != 0;
                        if (i_held.IsReported(l_user, l_folder, l_name) != l_walked)
                            return QString("%1 reported %2/%3: %4 by the walk").arg(lp_userName, lp_folderName, lp_nameText,
                                                                                   l_walked ? "yes" : "no");
                    }
            // An empty text tells modelCheck that the counts and the walk agree.
            return {};
        }

    private:
        // Gives a value from 0 to i_count − 1. i_count must not be zero; AnyOf checks for an empty
        // list before it calls this.
        std::size_t Pick(std::size_t i_count) { return std::size_t(m_random() % i_count); }
        // True on two draws out of three.
        bool Chance() { return Pick(3) != 0; }

        // N is taken from the array's size, so a pool can grow without changing its callers.
        template <std::size_t N>
        const char* PickOf(const char* const (&i_values)[N])
        {
            return i_values[Pick(N)];
        }

        ItemPtr AnyRequest(bool i_make)
        {
            // The token is drawn as 1 to kTokens and passed as text. With i_make false, a token
            // that has no search gives null.
            return Valued("search_request", std::to_string(1 + Pick(kTokens)), i_make);
        }

        // A null when the list is empty; every caller checks for it.
        ItemPtr AnyOf(const std::vector<ItemPtr>& i_items) { return i_items.empty() ? ItemPtr() : i_items[Pick(i_items.size())]; }

        // Forgets the replies and results that removals and sweeps took.
        void Prune()
        {
            // Each pair names a list and the type whose live items it must stay within.
            for (auto [lp_items, lp_type] : {std::pair{&m_replies, "search_results"}, std::pair{&m_results, "search_result"}})
            {
                const ItemSet l_live = d.GetType(lp_type)->GetItems();
                // Survivors keep their order of making.
                std::vector<ItemPtr> l_kept;
                for (ItemPtr l_item : *lp_items)
                    if (l_live.set.count(l_item) != 0)
                        l_kept.push_back(l_item);
                *lp_items = l_kept;
            }
        }

        QString MakeRequest()
        {
            // The search is made before its flag and text, so the counts see a bare search first.
            ItemPtr l_request = AnyRequest(true);
            QString l_done = QString("search %1").arg(l_request.AsCStr());
            // The flag before the text, or after it, or either alone.
            const bool l_flagFirst = Chance();
            // When l_flagFirst holds, the flag can come only before the text, and otherwise only
            // after it. Either way, a search gets at most one flag here.
            if (l_flagFirst && Chance())
            {
                l_request.NewItem("wishlist_search");
                l_done += " wish";
            }
            if (Chance())
            {
                const char* lp_text = PickOf(kTexts);
                l_request.Connect(Valued("search_request_text", lp_text, true));
                l_done += QString(" text %1").arg(lp_text);
            }
            if (!l_flagFirst && Chance())
            {
                l_request.NewItem("wishlist_search");
                l_done += " wish";
            }
            return l_done;
        }

        QString MakeReply()
        {
            // The reply is listed even if it gets no link, so later steps can tie results to an
            // empty reply.
            ItemPtr l_reply = d.GetType("search_results")->NewItem();
            m_replies.push_back(l_reply);
            QString l_done = "reply";
            // The user before the search, or after it, or either alone.
            const bool l_userFirst = Chance();
            const char* lp_user = PickOf(kUsers);
            if (l_userFirst && Chance())
            {
                l_reply.Connect(Valued("user", lp_user, true));
                l_done += QString(" of %1").arg(lp_user);
            }
            if (Chance())
            {
                // Only a search that already exists is tied; none is made here.
                ItemPtr l_request = AnyRequest(false);
                if (!l_request.IsNull())
                {
                    l_reply.Connect(l_request);
                    l_done += QString(" to %1").arg(l_request.AsCStr());
                }
            }
            if (!l_userFirst && Chance())
            {
                l_reply.Connect(Valued("user", lp_user, true));
                l_done += QString(" of %1").arg(lp_user);
            }
            return l_done;
        }

        QString MakeResult()
        {
            ItemPtr l_result = d.GetType("search_result")->NewItem();
            m_results.push_back(l_result);
            QString l_done = "result";
            // The links in any order: the reply first, last or in between.
            const std::size_t l_replyAt = Pick(3);
            for (std::size_t l_link = 0; l_link < 3; ++l_link)
            {
                if (l_link == l_replyAt)
                {
                    ItemPtr l_reply = AnyOf(m_replies);
                    // The reply is picked before Chance is drawn, so the draws stay in the same
                    // order for every seed.
                    if (!l_reply.IsNull() && Chance())
                    {
                        l_result.Connect(l_reply);
                        l_done += " in a reply";
                    }
                }
                else if (Chance())
                {
                    const bool l_folder = l_link < l_replyAt ? l_link == 0 : l_link == 1;
                    const char* lp_value = l_folder ? PickOf(kFolders) : PickOf(kNames);
                    l_result.Connect(Valued(l_folder ? "search_result_file_folder" : "search_result_file_name", lp_value, true));
                    l_done += QString(" %1").arg(lp_value);
                }
            }
            return l_done;
        }

        // Ties the item to the item of a value picked from i_values, or cuts its link
        // of that type.
        template <std::size_t N>
        QString RelinkValued(ItemPtr i_item, const QString& i_what, const char* ip_type, const char* const (&i_values)[N])
        {
            // On two draws out of three the item is tied to a value, which may be the one it
            // already had. Otherwise its link of that type is cut.
            if (Chance())
            {
                const char* lp_value = PickOf(i_values);
                i_item.Connect(Valued(ip_type, lp_value, true));
                return QString("%1 to %2 %3").arg(i_what, ip_type, lp_value);
            }
            i_item.Disconnect(ip_type);
            return QString("%1 unlinked from its %2").arg(i_what, ip_type);
        }

        // Ties the item to i_partner, of the type named, or cuts its link of that type
        // (always when there is no partner).
        QString RelinkTo(ItemPtr i_item, const QString& i_what, const char* ip_type, ItemPtr i_partner)
        {
            // The link is cut on one draw in three even when there is a partner. Both outcomes
            // stay in play.
            if (i_partner.IsNull() || !Chance())
            {
                i_item.Disconnect(ip_type);
                return QString("%1 unlinked from its %2").arg(i_what, ip_type);
            }
            i_item.Connect(i_partner);
            return QString("%1 to another %2").arg(i_what, ip_type);
        }

        QString RelinkReply()
        {
            ItemPtr l_reply = AnyOf(m_replies);
            if (l_reply.IsNull())
                return "no reply to relink";
            if (Chance())
                return RelinkValued(l_reply, "reply", "user", kUsers);
            // The search drawn may be the one the reply already has.
            return RelinkTo(l_reply, "reply", "search_request", AnyRequest(false));
        }

        QString RelinkResult()
        {
            ItemPtr l_result = AnyOf(m_results);
            if (l_result.IsNull())
                return "no result to relink";
            switch (Pick(3))
            {
            case 0:
                return RelinkValued(l_result, "result", "search_result_file_folder", kFolders);
            case 1:
                return RelinkValued(l_result, "result", "search_result_file_name", kNames);
            default:
                // Moves the result to another listed reply, which may be its own, or detaches it
                // from any reply.
                return RelinkTo(l_result, "result", "search_results", AnyOf(m_replies));
            }
        }

        QString RelinkRequest()
        {
            ItemPtr l_request = AnyRequest(false);
            if (l_request.IsNull())
                return "no search to relink";
            const QString l_what = QString("search %1").arg(l_request.AsCStr());
            // Changes the text, which can make two wish-list searches match or stop matching in
            // SameSearch.
            if (Chance())
                return RelinkValued(l_request, l_what, "search_request_text", kTexts);
            if (Chance())
            {
                // Flags the search on two draws in three of this branch; otherwise the flag is
                // cut.
                l_request.NewItem("wishlist_search");
                return l_what + " flagged a wish";
            }
            l_request.Disconnect("wishlist_search");
            return l_what + " no longer a wish";
        }

        QString RemoveSomething()
        {
            ItemPtr l_item;
            QString l_what;
            // Cases 3 to 6 remove an item at the far end of a link, which changes the counts
            // without touching any result.
            switch (Pick(7))
            {
            case 0:
                l_item = AnyOf(m_results);
                l_what = "a result";
                break;
            case 1:
                l_item = AnyOf(m_replies);
                l_what = "a reply";
                break;
            case 2:
                l_item = AnyRequest(false);
                l_what = "a search";
                break;
            case 3:
                l_what = PickOf(kUsers);
                // l_what holds the value, used both for the lookup and for the message.
                l_item = Valued("user", l_what.toStdString(), false);
                break;
            case 4:
                l_what = PickOf(kFolders);
                l_item = Valued("search_result_file_folder", l_what.toStdString(), false);
                break;
            case 5:
                l_what = PickOf(kNames);
                l_item = Valued("search_result_file_name", l_what.toStdString(), false);
                break;
            default:
                l_what = PickOf(kTexts);
                l_item = Valued("search_request_text", l_what.toStdString(), false);
                break;
            }
            // A pick that finds no item still counts as a step, named in the step list.
            if (l_item.IsNull())
                return "nothing to remove: " + l_what;
            // The lists may still hold the removed item until Compare prunes them.
            l_item.Remove();
            return "removed " + l_what;
        }

        std::mt19937 m_random;
        // In the order they were made, so that a seed always makes the same run.
        std::vector<ItemPtr> m_replies;
        std::vector<ItemPtr> m_results;
    };
}

class TestHeldSearchResults : public QObject
{
    Q_OBJECT

private:
    // Held from initTestCase until cleanupTestCase.
    std::unique_ptr<TimerManager> mp_timers;

private slots:
    void initTestCase()
    {
        mp_timers = ServerScene::StoppedTimers();
        ServerScene::DeclareTypes(true);
    }

    void cleanupTestCase() { mp_timers.reset(); }

    void cleanup()
    {
        // After each row, every item of these four types is removed and a sweep follows, so a
        // later seed does not find the earlier run's searches by token.
        for (const char* lp_type : {"search_result", "search_results", "search_request", "user"})
            d.GetType(lp_type)->GetItems().Remove();
        d.RemoveDisconnectedItems();
    }

    void modelCheck_data()
    {
        QTest::addColumn<unsigned int>("seed");
        // Each seed is its own row, and cleanup runs between rows.
        for (unsigned int l_seed : {1u, 2u, 3u, 4u, 5u})
            QTest::addRow("seed %u", l_seed) << l_seed;
    }

    void modelCheck()
    {
        QFETCH(unsigned int, seed);
        // Made before the first step, so it follows the graph's events for the whole run.
        HeldSearchResults l_held;
        Run l_run(seed);
        QStringList l_steps;
        // Compare after every step, so a difference fails at the step that caused it and not
        // later.
        for (int l_step = 0; l_step < 400; ++l_step)
        {
            l_steps << l_run.Step();
            const QString l_difference = l_run.Compare(l_held);
            if (!l_difference.isEmpty())
                QFAIL(qPrintable(QString("after step %1: %2\n  steps: %3").arg(l_step).arg(l_difference, l_steps.mid(l_steps.size() - 12).join("; "))));
        }
    }
};

QTEST_GUILESS_MAIN(TestHeldSearchResults)
#include "tst_heldsearchresults.moc"
