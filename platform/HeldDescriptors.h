#pragma once

// A count of the descriptors that objects of this process hold open: sockets,
// transfer files, worker threads. The count travels with each object, as a marker
// among its children, so it follows a socket through every hand-over (to the
// distributed-network node, to a transfer worker on another thread) without its
// new owner telling anybody: the descriptor stops counting when the object is
// destroyed, wherever and by whom, or earlier when whoever closes it says so.

class QObject;

namespace platform
{
    class HeldDescriptors
    {
    public:
        // ip_owner holds one descriptor from now on. Call on the owner's thread;
        // a second call for the same owner counts nothing more.
        static void Hold(QObject* ip_owner);
        // The owner's descriptor is closed although the object lives on (a closed
        // socket waiting for its deletion). Nothing happens for an owner not held
        // or already released.
        static void Release(QObject* ip_owner);
        // Held now, over every thread.
        static int Count();
    };
}
