// The marker object behind HeldDescriptors and the process-wide count it keeps.

#include "platform/HeldDescriptors.h"

#include <QObject>

#include <atomic>

namespace
{
    std::atomic<int> g_held{0};

    // Counts one descriptor while it is held. The owner's destruction deletes it on
    // whatever thread that happens, so the count is atomic, and so is the flag that
    // keeps an early release and the deletion from both taking one off.
    class DescriptorMarker : public QObject
    {
    public:
        explicit DescriptorMarker(QObject* ip_owner) : QObject(ip_owner) { ++g_held; }
        ~DescriptorMarker() override { Release(); }

        void Release()
        {
            if (m_held.exchange(false))
                --g_held;
        }

    private:
        std::atomic<bool> m_held{true};
    };

    DescriptorMarker* MarkerOf(QObject* ip_owner)
    {
        for (QObject* lp_child : ip_owner->children())
            if (DescriptorMarker* lp_marker = dynamic_cast<DescriptorMarker*>(lp_child))
                return lp_marker;
        return nullptr;
    }
}

namespace platform
{
    void HeldDescriptors::Hold(QObject* ip_owner)
    {
        if (ip_owner != nullptr && MarkerOf(ip_owner) == nullptr)
            new DescriptorMarker(ip_owner);
    }

    void HeldDescriptors::Release(QObject* ip_owner)
    {
        if (ip_owner == nullptr)
            return;
        if (DescriptorMarker* lp_marker = MarkerOf(ip_owner))
            lp_marker->Release();
    }

    int HeldDescriptors::Count()
    {
        return g_held;
    }
}
