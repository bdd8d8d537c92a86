// Throughput and memory of the item graph against a plain baseline measured in the
// same run: a hash map of string to heap node with adjacency vectors, and a loop over
// std::function for notification.
//
//   graph_core [N]     N items / operations per figure (default 1000000)

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchSupport.h"

#include "data/Data.h"

using namespace BenchSupport;

namespace
{
    // Volatile so loops whose results are only counted cannot be dropped by the compiler.
    volatile std::size_t g_sink = 0;

    // Baseline node: its own value and raw pointers to linked nodes, which it does not own.
    struct Node
    {
        explicit Node(std::string i_value) : m_value(std::move(i_value)) {}
        std::string m_value;
        std::vector<Node*> m_adjacency;
    };
    // The map owns each node through its unique_ptr.
    typedef std::unordered_map<std::string, std::unique_ptr<Node>> Baseline;

    // Trims free memory first, then reads glibc's bytes in allocated chunks; the difference around
    // a creation loop gives its heap cost.
    std::size_t HeapInUse()
    {
        malloc_trim(0);
        return mallinfo2().uordblks;
    }

    // Ratio above 1 means the graph is faster: 1,000,000 items in 0.5 s against 0.25 s give
    // 2,000,000/s against 4,000,000/s, ratio 0.5.
    void Rate(const char* ip_what, double i_count, double i_graphSeconds, double i_baseSeconds)
    {
        double l_graph = i_count / i_graphSeconds;
        double l_base = i_count / i_baseSeconds;
        std::printf("%-34s graph %12.0f/s  baseline %12.0f/s  ratio %.3f\n", ip_what, l_graph, l_base, l_graph / l_base);
    }

    // Handlers only bump the sink; OnConnection counts only when mp_item1 is not null, to match
    // the baseline lambda's test.
    class Subscriber : public DataHandler
    {
    public:
        void OnConnection(ConnectionInfo i_info) { g_sink = g_sink + (i_info.mp_item1 != nullptr); }
        void OnItem(Item*) { g_sink = g_sink + 1; }
    };
}

int main(int argc, char* argv[])
{
    std::size_t l_n = 0;
    // Returns 1 when the argument is rejected.
    if (!CountArgument(argc, argv, 1000000, 16, l_n))
        return 1;
    std::printf("N = %zu\n", l_n);

    std::vector<std::string> l_keys(l_n);
    // Scatters keys: k = 0 gives item_0, k = 1 gives 2654435761 mod 1000000007 = 654435747, so
    // item_654435747.
    for (std::size_t l_k = 0; l_k < l_n; ++l_k)
        l_keys[l_k] = "item_" + std::to_string(l_k * 2654435761u % 1000000007u);
    std::vector<std::size_t> l_order(l_n);
    std::iota(l_order.begin(), l_order.end(), 0);
    // Fixed seed, so both sides look up and connect in the same order each run.
    std::shuffle(l_order.begin(), l_order.end(), std::mt19937(42));

    // Creation and memory per item.
    auto lp_data = std::make_unique<Data>();
    Type* lp_type = lp_data->NewType("item", true, false, false);
    std::size_t l_heapBefore = HeapInUse();
    double l_graphCreate = Seconds([&]() {
        for (const std::string& l_key : l_keys)
            lp_type->NewItem(l_key);
    });
    // Bytes held after creation minus bytes before, for the graph side.
    std::size_t l_graphBytes = HeapInUse() - l_heapBefore;

    Baseline l_baseline;
    l_heapBefore = HeapInUse();
    double l_baseCreate = Seconds([&]() {
        for (const std::string& l_key : l_keys)
            l_baseline.emplace(l_key, std::make_unique<Node>(l_key));
    });
    std::size_t l_baseBytes = HeapInUse() - l_heapBefore;
    Rate("items created", double(l_n), l_graphCreate, l_baseCreate);

    // Look-ups by value in random order, the best of three passes each, so neither
    // side pays for warming the caches alone.
    double l_graphLookUp = Best(3, [&]() {
        return Seconds([&]() {
            for (std::size_t l_k : l_order)
                g_sink = g_sink + (lp_type->HasItem(l_keys[l_k]).mp_item != nullptr);
        });
    });
    double l_baseLookUp = Best(3, [&]() {
        return Seconds([&]() {
            for (std::size_t l_k : l_order)
                g_sink = g_sink + (l_baseline.find(l_keys[l_k]) != l_baseline.end());
        });
    });
    Rate("value look-ups", double(l_n), l_graphLookUp, l_baseLookUp);

    std::printf("%-34s graph %12.1f B   baseline %12.1f B   ratio %.3f\n", "bytes per item", double(l_graphBytes) / l_n,
                double(l_baseBytes) / l_n, double(l_graphBytes) / double(l_baseBytes));
    // Both are freed before the connection tests so neither weighs on them.
    lp_data.reset();
    l_baseline.clear();

    // Connections: N/4 items per side, each A item connected to 4 B items (Many-Many).
    const std::size_t l_side = l_n / 4;
    // Each pass builds a fresh graph and baseline with this many handlers.
    for (int l_handlers : {0, 3})
    {
        auto lp_graph = std::make_unique<Data>();
        Type* lp_a = lp_graph->NewType("a", true, false, false);
        Type* lp_b = lp_graph->NewType("b", false, false, false);
        lp_a->RelateToType(lp_b, Many, Many, false);
        std::vector<Item*> l_as(l_side);
        std::vector<Item*> l_bs(l_side);
        for (std::size_t l_k = 0; l_k < l_side; ++l_k)
        {
            l_as[l_k] = lp_a->NewItem(l_keys[l_k]);
            l_bs[l_k] = lp_b->NewItem(l_keys[l_k]);
        }
        Subscriber l_subscriber;
        std::vector<std::function<void(Node*, Node*)>> l_baseHandlers;
        for (int l_h = 0; l_h < l_handlers; ++l_h)
        {
            // Each graph handler has a baseline lambda doing the same counting.
            lp_graph->ItemsConnectedEvent.AddHandler(
                l_subscriber.AddDataHandler(new EventHandler<Subscriber, ConnectionInfo>(&l_subscriber, &Subscriber::OnConnection)));
            l_baseHandlers.push_back([](Node* ip_a, Node*) { g_sink = g_sink + (ip_a != nullptr); });
        }

        std::vector<std::unique_ptr<Node>> l_aNodes;
        std::vector<std::unique_ptr<Node>> l_bNodes;
        for (std::size_t l_k = 0; l_k < l_side; ++l_k)
        {
            l_aNodes.push_back(std::make_unique<Node>(l_keys[l_k]));
            l_bNodes.push_back(std::make_unique<Node>(l_keys[l_k]));
        }

        double l_graphConnect = Seconds([&]() {
            // Four passes; A comes from the shuffled order modulo side, B from (k + j·7919) modulo
            // side. Since order spans 4·side values, A indices repeat within a pass, so some pairs
            // recur and are refused.
            for (std::size_t l_j = 0; l_j < 4; ++l_j)
                for (std::size_t l_k = 0; l_k < l_side; ++l_k)
                    l_as[l_order[l_k] % l_side]->Connect(l_bs[(l_k + l_j * 7919) % l_side]);
        });
        double l_baseConnect = Seconds([&]() {
            for (std::size_t l_j = 0; l_j < 4; ++l_j)
                for (std::size_t l_k = 0; l_k < l_side; ++l_k)
                {
                    Node* lp_x = l_aNodes[l_order[l_k] % l_side].get();
                    Node* lp_y = l_bNodes[(l_k + l_j * 7919) % l_side].get();
                    // The same work: refuse a duplicate, link both ends, tell the handlers.
                    if (std::find(lp_x->m_adjacency.begin(), lp_x->m_adjacency.end(), lp_y) != lp_x->m_adjacency.end())
                        continue;
                    lp_x->m_adjacency.push_back(lp_y);
                    lp_y->m_adjacency.push_back(lp_x);
                    for (auto& l_handler : l_baseHandlers)
                        l_handler(lp_x, lp_y);
                }
        });
        char l_label[64];
        std::snprintf(l_label, sizeof l_label, "connects, %d Data handlers", l_handlers);
        // The rate counts every attempt, side × 4, refused duplicates included.
        Rate(l_label, double(l_side * 4), l_graphConnect, l_baseConnect);
    }

    // Notification cost per call.
    for (int l_handlers : {0, 1, 8})
    {
        Event<Item*> l_event;
        Subscriber l_subscriber;
        std::vector<std::function<void(Item*)>> l_functions;
        for (int l_h = 0; l_h < l_handlers; ++l_h)
        {
            l_event.AddHandler(l_subscriber.AddDataHandler(new EventHandler<Subscriber, Item*>(&l_subscriber, &Subscriber::OnItem)));
            l_functions.push_back([](Item*) { g_sink = g_sink + 1; });
        }
        // A null argument: the handlers never look at it.
        Item* lp_argument = nullptr;
        double l_graphNotify = Seconds([&]() {
            for (std::size_t l_k = 0; l_k < l_n; ++l_k)
                l_event.Notify(lp_argument);
        });
        double l_baseNotify = Seconds([&]() {
            for (std::size_t l_k = 0; l_k < l_n; ++l_k)
                for (auto& l_function : l_functions)
                    l_function(lp_argument);
        });
        // Per-call cost: seconds × 1e9 / N.
        double l_graphNs = l_graphNotify * 1e9 / l_n;
        double l_baseNs = l_baseNotify * 1e9 / l_n;
        // With no handlers the baseline loop compiles to nothing: no ratio to speak of.
        if (l_baseNs < 0.05)
            std::printf("ns per notify, %d handlers%*s graph %10.2f ns   baseline %10.2f ns   ratio n/a\n", l_handlers, 8, "",
                        l_graphNs, l_baseNs);
        else
            std::printf("ns per notify, %d handlers%*s graph %10.2f ns   baseline %10.2f ns   ratio %.3f\n", l_handlers, 8, "",
                        l_graphNs, l_baseNs, l_graphNs / l_baseNs);
    }
    return 0;
}
