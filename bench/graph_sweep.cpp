// The sweep, path-watched connects and removal of a heavily linked item, each against
// a plain baseline measured in the same run.
//
//   graph_sweep [N]    N items in the swept graph (default 1000000)
//
// The swept graph has the shape of search results: primary requests own result sets,
// result sets own hits, hits share attribute items. A tenth of the items are hits
// without a result set (the owner pass removes them); another tenth hang below result
// sets without a request (the result sets go in the owner pass, their hits in the
// reachability pass). The baseline does the same owner check, a breadth-first walk
// with a visited bitmap and the erase, over adjacency vectors.
//
// A second figure sweeps the realistic library (graph_shared_files.h: N/10 shared
// files, 2k search results) where the files and the results share their bitrate and
// length items, against the same graph where the results have value items of their
// own.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "graph_shared_files.h"

#include "data/Data.h"

using namespace BenchSupport;

namespace
{
    // Because g_sink is volatile, each write to it is a real store, so the handler's work cannot
    // be dropped from the timed loops.
    volatile std::size_t g_sink = 0;

    // A prefix and a number, without the temporaries of operator+.
    std::string Name(const char* ip_prefix, std::size_t i_number)
    {
        std::string l_name(ip_prefix);
        l_name.append(std::to_string(i_number));
        return l_name;
    }

    // Turns one count and two durations into two rates. The ratio is measured over baseline, so
    // above 1 means faster: 1000 items in 0.5 s against 0.25 s gives 2000/s and 4000/s, ratio 0.5.
    void Rate(const char* ip_what, double i_count, double i_seconds, double i_baseSeconds, const char* ip_base)
    {
        double l_rate = i_count / i_seconds;
        double l_base = i_count / i_baseSeconds;
        std::printf("%-36s %12.0f/s  %-22s %12.0f/s  ratio %.3f\n", ip_what, l_rate, ip_base, l_base, l_rate / l_base);
    }

    // Here the ratio is seconds over baseline seconds, so above 1 means slower.
    void Time(const char* ip_what, double i_seconds, double i_baseSeconds)
    {
        std::printf("%-36s %10.3f ms   baseline %10.3f ms   ratio %.3f\n", ip_what, i_seconds * 1e3, i_baseSeconds * 1e3,
                    i_seconds / i_baseSeconds);
    }

    // The counts of each kind of item for a graph of about N items.
    struct Shape
    {
        // For N = 1,000,000 the fixed counts are 1000 requests, 1000 attributes, 10000 result
        // sets, 100000 orphan hits, 1000 lost result sets and 99000 lost hits. They sum to 212000,
        // which leaves 788000 kept hits, so Total is N and Removed is 200000.
        explicit Shape(std::size_t i_n)
        {
            m_requests = std::max<std::size_t>(1, i_n / 1000);
            m_attributes = std::max<std::size_t>(16, i_n / 1000);
            m_resultSets = std::max<std::size_t>(1, i_n / 100);
            m_orphanHits = i_n / 10;
            m_lostResultSets = std::max<std::size_t>(1, i_n / 1000);
            // The min keeps the subtraction from wrapping should N / 10 be below the lost result
            // set count. Lost sets and their hits together make a tenth of N.
            m_lostHits = i_n / 10 - std::min(i_n / 10, m_lostResultSets);
            std::size_t l_fixed = m_requests + m_attributes + m_resultSets + m_orphanHits + m_lostResultSets + m_lostHits;
            // When the floors (16 attributes, at least one of each other kind) exceed a small N,
            // one hit is kept and Total ends above N. For N = 20 the fixed counts reach 22, giving
            // a Total of 23.
            m_hits = i_n > l_fixed ? i_n - l_fixed : 1;
        }
        std::size_t Total() const { return m_requests + m_attributes + m_resultSets + m_hits + m_orphanHits + m_lostResultSets + m_lostHits; }
        std::size_t Removed() const { return m_orphanHits + m_lostResultSets + m_lostHits; }

        std::size_t m_requests, m_attributes, m_resultSets, m_hits, m_orphanHits, m_lostResultSets, m_lostHits;
    };

    // Each hit holds two of the shared attribute items.
    std::size_t AttributeOf(std::size_t i_hit, int i_which, const Shape& i_shape)
    {
        // GraphShape and Baseline call this with the same hit numbers, so both graphs link the
        // same attributes. With 1000 attributes, hit 0 picks attribute 0 and attribute 40503 %
        // 1000 = 503.
        return (i_hit * 2654435761u + std::size_t(i_which) * 40503u) % i_shape.m_attributes;
    }

    // ---- the graph

    struct GraphShape
    {
        // Types here get false as NewType's last argument. Items are created in the same order as
        // Baseline's nodes, so the two graphs match.
        explicit GraphShape(const Shape& i_shape)
        {
            mp_data = std::make_unique<Data>();
            Type* lp_request = mp_data->NewType("request", true, false, false);
            Type* lp_resultSet = mp_data->NewType("result_set", false, false, false);
            Type* lp_hit = mp_data->NewType("hit", false, false, false);
            Type* lp_attribute = mp_data->NewType("attribute", false, false, false);
            lp_request->RelateToType(lp_resultSet, One, Many, true);
            lp_resultSet->RelateToType(lp_hit, One, Many, true);
            lp_hit->RelateToType(lp_attribute, Many, Many, false);
            std::vector<Item*> l_attributes;
            for (std::size_t l_k = 0; l_k < i_shape.m_attributes; ++l_k)
                l_attributes.push_back(lp_attribute->NewItem(Name("a", l_k)));
            std::vector<Item*> l_requests;
            for (std::size_t l_k = 0; l_k < i_shape.m_requests; ++l_k)
                l_requests.push_back(lp_request->NewItem(Name("r", l_k)));
            std::vector<Item*> l_resultSets;
            for (std::size_t l_k = 0; l_k < i_shape.m_resultSets; ++l_k)
                l_resultSets.push_back(l_requests[l_k % l_requests.size()]->Connect(lp_resultSet->NewItem(Name("s", l_k))));
            std::vector<Item*> l_lostResultSets;
            for (std::size_t l_k = 0; l_k < i_shape.m_lostResultSets; ++l_k)
                l_lostResultSets.push_back(lp_resultSet->NewItem(Name("lost", l_k)));
            std::size_t l_hitNumber = 0;
            // l_hitNumber runs on across all three hit loops, so hit names never repeat. It is
            // incremented last, which is why the loops look up the new hit as h followed by
            // l_hitNumber - 1.
            auto l_hit = [&](Item* ip_resultSet) {
                Item* lp_item = lp_hit->NewItem(Name("h", l_hitNumber));
                if (ip_resultSet != nullptr)
                    ip_resultSet->Connect(lp_item);
                lp_item->Connect(l_attributes[AttributeOf(l_hitNumber, 0, i_shape)]);
                lp_item->Connect(l_attributes[AttributeOf(l_hitNumber, 1, i_shape)]);
                ++l_hitNumber;
            };
            for (std::size_t l_k = 0; l_k < i_shape.m_hits; ++l_k)
                l_hit(l_resultSets[l_k % l_resultSets.size()]);
            for (std::size_t l_k = 0; l_k < i_shape.m_orphanHits; ++l_k)
            {
                l_hit(nullptr);
                // HasItem finds the hit just created by its name, because the lambda returns
                // nothing.
                m_removable.push_back(lp_hit->HasItem(Name("h", l_hitNumber - 1)));
            }
            // m_removable ends up as orphan hits, then lost result sets, then lost hits:
            // Shape::Removed() items in all.
            m_removable.insert(m_removable.end(), l_lostResultSets.begin(), l_lostResultSets.end());
            for (std::size_t l_k = 0; l_k < i_shape.m_lostHits; ++l_k)
            {
                l_hit(l_lostResultSets[l_k % l_lostResultSets.size()]);
                m_removable.push_back(lp_hit->HasItem(Name("h", l_hitNumber - 1)));
            }
        }
        // Owns the Data that every pointer in m_removable points into.
        std::unique_ptr<Data> mp_data;
        // The items a sweep removes.
        std::vector<Item*> m_removable;
    };

    // ---- the baseline: the same shape in adjacency vectors

    enum Kind : unsigned char
    {
        // The enumerator order matters: Sweep's walk follows a link only to the next kind up,
        // Request to ResultSet to Hit to Attribute.
        Request,
        ResultSet,
        Hit,
        Attribute
    };

    struct Node
    {
        Kind m_kind;
        // Indices into m_nodes; l_link stores each link at both ends.
        std::vector<unsigned> m_adjacency;
    };

    struct Baseline
    {
        explicit Baseline(const Shape& i_shape)
        {
            auto l_add = [&](Kind i_kind) {
                m_nodes.push_back(Node {i_kind, {}});
                return unsigned(m_nodes.size() - 1);
            };
            auto l_link = [&](unsigned i_x, unsigned i_y) {
                m_nodes[i_x].m_adjacency.push_back(i_y);
                m_nodes[i_y].m_adjacency.push_back(i_x);
            };
            std::vector<unsigned> l_attributes, l_requests, l_resultSets, l_lost;
            for (std::size_t l_k = 0; l_k < i_shape.m_attributes; ++l_k)
                l_attributes.push_back(l_add(Attribute));
            for (std::size_t l_k = 0; l_k < i_shape.m_requests; ++l_k)
                l_requests.push_back(l_add(Request));
            for (std::size_t l_k = 0; l_k < i_shape.m_resultSets; ++l_k)
            {
                l_resultSets.push_back(l_add(ResultSet));
                l_link(l_requests[l_k % l_requests.size()], l_resultSets.back());
            }
            for (std::size_t l_k = 0; l_k < i_shape.m_lostResultSets; ++l_k)
                l_lost.push_back(l_add(ResultSet));
            std::size_t l_hitNumber = 0;
            // A signed index lets -1 mean a hit with no result set.
            auto l_hit = [&](long i_resultSet) {
                unsigned l_node = l_add(Hit);
                if (i_resultSet >= 0)
                    l_link(unsigned(i_resultSet), l_node);
                l_link(l_node, l_attributes[AttributeOf(l_hitNumber, 0, i_shape)]);
                l_link(l_node, l_attributes[AttributeOf(l_hitNumber, 1, i_shape)]);
                ++l_hitNumber;
            };
            for (std::size_t l_k = 0; l_k < i_shape.m_hits; ++l_k)
                l_hit(l_resultSets[l_k % l_resultSets.size()]);
            for (std::size_t l_k = 0; l_k < i_shape.m_orphanHits; ++l_k)
                l_hit(-1);
            for (std::size_t l_k = 0; l_k < i_shape.m_lostHits; ++l_k)
                l_hit(l_lost[l_k % l_lost.size()]);
        }

        // Owner check, breadth-first walk from the requests, then the erase: the
        // survivors are renumbered and their adjacency rewritten.
        std::size_t Sweep()
        {
            const std::size_t l_count = m_nodes.size();
            std::vector<unsigned char> l_gone(l_count, 0);
            // Owner pass over the untouched graph: a result set needs a request partner and a hit
            // needs a result set partner. Requests and attributes map to Attribute and are never
            // marked here. Lost hits still have their result set, so they pass this check.
            for (std::size_t l_k = 0; l_k < l_count; ++l_k)
            {
                Kind l_owner = m_nodes[l_k].m_kind == ResultSet ? Request : m_nodes[l_k].m_kind == Hit ? ResultSet : Attribute;
                if (l_owner == Attribute)
                    continue;
                bool l_owned = false;
                for (unsigned l_partner : m_nodes[l_k].m_adjacency)
                    l_owned = l_owned || m_nodes[l_partner].m_kind == l_owner;
                l_gone[l_k] = !l_owned;
            }
            // Reachability pass: every request not marked gone seeds the queue, and only visited
            // nodes survive the erase.
            std::vector<unsigned char> l_visited(l_count, 0);
            std::vector<unsigned> l_queue;
            for (std::size_t l_k = 0; l_k < l_count; ++l_k)
                if (m_nodes[l_k].m_kind == Request && !l_gone[l_k])
                {
                    l_visited[l_k] = 1;
                    l_queue.push_back(unsigned(l_k));
                }
            // l_queue grows while it is read, so the loop indexes it and rechecks size() instead
            // of using iterators.
            for (std::size_t l_head = 0; l_head < l_queue.size(); ++l_head)
                for (unsigned l_partner : m_nodes[l_queue[l_head]].m_adjacency)
                    // Chains never repeat a kind: in this shape they only go down a level.
                    if (!l_visited[l_partner] && !l_gone[l_partner] &&
                        m_nodes[l_partner].m_kind == m_nodes[l_queue[l_head]].m_kind + 1)
                    {
                        l_visited[l_partner] = 1;
                        l_queue.push_back(l_partner);
                    }
            // ~0u marks an erased node; survivors get consecutive new indices in their old order.
            std::vector<unsigned> l_newIndex(l_count, ~0u);
            std::vector<Node> l_kept;
            for (std::size_t l_k = 0; l_k < l_count; ++l_k)
                if (l_visited[l_k])
                {
                    l_newIndex[l_k] = unsigned(l_kept.size());
                    // Moving leaves the old entries empty, but m_nodes is replaced by l_kept
                    // below.
                    l_kept.push_back(std::move(m_nodes[l_k]));
                }
            // Links to erased nodes are dropped and the rest renumbered; for example, attributes
            // lose their links to orphan hits.
            for (Node& l_node : l_kept)
            {
                std::vector<unsigned> l_adjacency;
                for (unsigned l_partner : l_node.m_adjacency)
                    if (l_newIndex[l_partner] != ~0u)
                        l_adjacency.push_back(l_newIndex[l_partner]);
                l_node.m_adjacency.swap(l_adjacency);
            }
            // For this shape the count equals Shape::Removed(), which main checks.
            std::size_t l_removed = l_count - l_kept.size();
            m_nodes.swap(l_kept);
            return l_removed;
        }

        std::vector<Node> m_nodes;
    };

    // The best of three sweeps of fresh library graphs.
    double SweepLibrary(unsigned int i_files, bool i_sharedValues, int& o_removed)
    {
        // Each run builds a fresh Data, saver and graph, so every timed sweep meets an unswept
        // graph. Only the fastest of the three runs counts, and o_removed keeps the last run's
        // count.
        double l_best = 0;
        for (int l_run = 0; l_run < 3; ++l_run)
        {
            Data l_data;
            DataSaver l_saver;
            SharedFilesGraph l_graph(l_data, l_saver, i_sharedValues);
            l_graph.Fill(i_files, 2000);
            double l_seconds = Seconds([&]() { o_removed = l_data.RemoveDisconnectedItems(); });
            l_best = l_run == 0 ? l_seconds : std::min(l_best, l_seconds);
        }
        return l_best;
    }

    class Subscriber : public DataHandler
    {
    public:
        // Counts each non-null item the path handlers deliver into g_sink.
        void OnPath(Item* ip_item) { g_sink = g_sink + (ip_item != nullptr); }
    };
}

int main(int argc, char* argv[])
{
    std::size_t l_n = 0;
    if (!CountArgument(argc, argv, 1000000, 1000, l_n))
        return 1;
    Shape l_shape(l_n);
    std::printf("N = %zu (removable: %zu)\n", l_shape.Total(), l_shape.Removed());

    // The sweep.
    {
        // Only RemoveDisconnectedItems and Sweep() run inside Seconds; building either graph is
        // not timed.
        GraphShape l_graph(l_shape);
        int l_removed = 0;
        double l_sweep = Seconds([&]() { l_removed = l_graph.mp_data->RemoveDisconnectedItems(); });
        Baseline l_baseline(l_shape);
        std::size_t l_baseRemoved = 0;
        double l_baseSweep = Seconds([&]() { l_baseRemoved = l_baseline.Sweep(); });
        Time("sweep", l_sweep, l_baseSweep);
        std::printf("%-36s %d (expected %zu, baseline %zu)\n", "items removed", l_removed, l_shape.Removed(), l_baseRemoved);
        // The Data sweep and the baseline must each remove exactly Shape::Removed() items,
        // otherwise the program exits with 1.
        if (std::size_t(l_removed) != l_shape.Removed() || l_baseRemoved != l_shape.Removed())
        {
            std::fprintf(stderr, "wrong number of items removed\n");
            return 1;
        }
        // The floor: the same items removed one by one, with nothing to decide.
        {
            // Builds a fresh graph, since the first is already swept. After the sort, removals run
            // in pointer address order.
            GraphShape l_floor(l_shape);
            std::sort(l_floor.m_removable.begin(), l_floor.m_removable.end(), std::less<Item*>());
            double l_removals = Seconds([&]() {
                for (Item* lp_item : l_floor.m_removable)
                    lp_item->Remove();
            });
            Time("its removals alone", l_removals, l_baseSweep);
        }
        int l_again = 0;
        // Sweeping the already swept graph must remove nothing, otherwise the program exits with
        // 1.
        double l_second = Seconds([&]() { l_again = l_graph.mp_data->RemoveDisconnectedItems(); });
        std::printf("%-36s %10.3f ms   removed %d\n", "second sweep (nothing to remove)", l_second * 1e3, l_again);
        if (l_again != 0)
            return 1;
    }

    // Two root types sharing value items.
    {
        // At least 1000 files, otherwise N / 10. For N = 1,000,000 that is 100000 files, which the
        // label prints as 100k through integer division.
        const unsigned int l_files = unsigned(std::max<std::size_t>(1000, l_n / 10));
        int l_sharedRemoved = 0;
        int l_separateRemoved = 0;
        double l_shared = SweepLibrary(l_files, true, l_sharedRemoved);
        double l_separate = SweepLibrary(l_files, false, l_separateRemoved);
        char l_label[64];
        std::snprintf(l_label, sizeof l_label, "sweep, %uk files sharing values", l_files / 1000);
        std::printf("%-36s %10.3f ms   separate %10.3f ms   ratio %.3f\n", l_label, l_shared * 1e3, l_separate * 1e3, l_shared / l_separate);
        // Neither library graph may lose any items to the sweep.
        if (l_sharedRemoved != 0 || l_separateRemoved != 0)
        {
            std::fprintf(stderr, "the library sweep removed items\n");
            return 1;
        }
    }

    // Connects: on a pair that two path registrations watch, on a pair nobody
    // watches, and plain links in adjacency vectors.
    {
        // N / 4 pairs, capped at 250000.
        const std::size_t l_count = std::min<std::size_t>(l_n / 4, 250000);
        Data l_data;
        Subscriber l_subscriber;
        Type* lp_user = l_data.NewType("user", true, false, false);
        Type* lp_address = l_data.NewType("user_address", false, false, false);
        Type* lp_port = l_data.NewType("user_port", false, false, false);
        Type* lp_room = l_data.NewType("room", false, false, false);
        lp_user->RelateToType(lp_address, Many, One, false);
        lp_user->RelateToType(lp_port, Many, One, false);
        lp_user->RelateToType(lp_room, Many, Many, false);
        // Two path registrations both start at user. The first has a Connected user_address node
        // and an AlreadyConnected user_port node, the second only the user_address node. Both
        // deliver items to OnPath.
        PathNode* lp_first = new PathNode(&l_data, "user");
        new PathNode(lp_first, "user_address", Connected);
        new PathNode(lp_first, "user_port", AlreadyConnected);
        l_data.AddPathEventHandler(lp_first, l_subscriber.AddDataHandler(new EventHandler<Subscriber, Item*>(&l_subscriber, &Subscriber::OnPath)));
        PathNode* lp_second = new PathNode(&l_data, "user");
        new PathNode(lp_second, "user_address", Connected);
        l_data.AddPathEventHandler(lp_second, l_subscriber.AddDataHandler(new EventHandler<Subscriber, Item*>(&l_subscriber, &Subscriber::OnPath)));

        std::vector<Item*> l_users, l_addresses, l_rooms;
        for (std::size_t l_k = 0; l_k < l_count; ++l_k)
        {
            l_users.push_back(lp_user->NewItem(Name("u", l_k)));
            l_addresses.push_back(lp_address->NewItem(Name("a", l_k)));
            l_rooms.push_back(lp_room->NewItem(Name("r", l_k)));
            // Only even users have a port before the timed connects.
            if (l_k % 2 == 0)
                l_users.back()->Connect(lp_port->NewItem(Name("p", l_k)));
        }
        // All three timed loops use the same (k * 7919) % count index, so they link the same
        // positions. With a count of 250000, user 1 pairs with index 7919.
        double l_watched = Seconds([&]() {
            for (std::size_t l_k = 0; l_k < l_count; ++l_k)
                l_users[l_k]->Connect(l_addresses[(l_k * 7919) % l_count]);
        });
        double l_unwatched = Seconds([&]() {
            for (std::size_t l_k = 0; l_k < l_count; ++l_k)
                l_users[l_k]->Connect(l_rooms[(l_k * 7919) % l_count]);
        });
        // The plain version looks for an existing link with a linear find before storing the link
        // at both ends.
        std::vector<std::vector<unsigned>> l_userLinks(l_count), l_roomLinks(l_count);
        double l_plain = Seconds([&]() {
            for (std::size_t l_k = 0; l_k < l_count; ++l_k)
            {
                unsigned l_room = unsigned((l_k * 7919) % l_count);
                std::vector<unsigned>& l_links = l_userLinks[l_k];
                if (std::find(l_links.begin(), l_links.end(), l_room) != l_links.end())
                    continue;
                l_links.push_back(l_room);
                l_roomLinks[l_room].push_back(unsigned(l_k));
            }
        });
        // Watched connects are rated against unwatched ones, and unwatched ones against adjacency
        // vectors.
        Rate("connects, pair with 2 path handlers", double(l_count), l_watched, l_unwatched, "unwatched pair");
        Rate("connects, unwatched pair", double(l_count), l_unwatched, l_plain, "adjacency vectors");
    }

    // Removing an item that has 10k partners.
    {
        const std::size_t l_partners = 10000;
        const int l_rounds = 20;
        double l_remove = 0;
        double l_baseRemove = 0;
        // Each round builds a fresh hub with 10000 leaves and times only the removal; the totals
        // are averaged over 20 rounds.
        for (int l_round = 0; l_round < l_rounds; ++l_round)
        {
            Data l_data;
            Type* lp_hub = l_data.NewType("hub", false, false, false);
            Type* lp_leaf = l_data.NewType("leaf", false, false, false);
            lp_hub->RelateToType(lp_leaf, Many, Many, false);
            Item* lp_item = lp_hub->NewItem("hub");
            for (std::size_t l_k = 0; l_k < l_partners; ++l_k)
                lp_item->Connect(lp_leaf->NewItem(Name("l", l_k)));
            l_remove += Seconds([&]() { lp_item->Remove(); });

            // Node 0 is the hub, and leaves 1 to 10000 each hold one link back to it.
            std::vector<std::vector<unsigned>> l_nodes(l_partners + 1);
            for (std::size_t l_k = 1; l_k <= l_partners; ++l_k)
            {
                l_nodes[0].push_back(unsigned(l_k));
                l_nodes[l_k].push_back(0);
            }
            // The baseline erases the hub from each leaf's list, then empties the hub's own list
            // and frees its capacity.
            l_baseRemove += Seconds([&]() {
                for (unsigned l_partner : l_nodes[0])
                {
                    std::vector<unsigned>& l_links = l_nodes[l_partner];
                    l_links.erase(std::find(l_links.begin(), l_links.end(), 0u));
                }
                l_nodes[0].clear();
                l_nodes[0].shrink_to_fit();
            });
        }
        Time("remove an item with 10k partners", l_remove / l_rounds, l_baseRemove / l_rounds);
    }
    return 0;
}
