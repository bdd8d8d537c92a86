#pragma once

#include "data/Assert.h"

#include <utility>

// A reference-counted pointer: copies share one object, and the last copy to go
// deletes it. The count is a plain integer, so the copies of one object belong to
// one thread.
template <typename T>
class rcptr
{
public:
    rcptr()
        : mp_object(nullptr), mp_referenceCount(nullptr)
    {
    }

    // Takes ownership of a newly created object (a null pointer gives a null rcptr).
    explicit rcptr(T* ip_object)
        : mp_object(nullptr), mp_referenceCount(nullptr)
    {
        Adopt(ip_object);
    }

    rcptr(const rcptr& i_other)
        : mp_object(i_other.mp_object), mp_referenceCount(i_other.mp_referenceCount)
    {
        if (mp_referenceCount != nullptr)
            ++*mp_referenceCount;
    }

    ~rcptr()
    {
        Release();
    }

    rcptr& operator=(const rcptr& i_other)
    {
        // Take the new reference before dropping the old one, so that assigning a
        // copy of the same object (or the pointer to itself) never frees it.
        T* l_object = i_other.mp_object;
        int* l_count = i_other.mp_referenceCount;
        if (l_count != nullptr)
            ++*l_count;
        Release();
        mp_object = l_object;
        mp_referenceCount = l_count;
        return *this;
    }

    // Releases the old object first, then owns the new one. Handing back the
    // object this pointer already owns keeps it as it is.
    rcptr& operator=(T* ip_object)
    {
        if (ip_object != nullptr && ip_object == mp_object)
            return *this;
        Release();
        Adopt(ip_object);
        return *this;
    }

    T* get() const
    {
        return mp_object;
    }

    bool IsNull() const
    {
        return mp_object == nullptr;
    }

    // The number of rcptr sharing the object; 0 for a null pointer.
    int GetReferenceCount() const
    {
        return mp_referenceCount != nullptr ? *mp_referenceCount : 0;
    }

    // Reaching the object through a null pointer is a programming error, whichever
    // way it is reached: a null rcptr is only ever meant to be tested or
    // assigned.
    T* operator->() const
    {
        QF_ASSERT(mp_object != 0);
        return mp_object;
    }

    T& operator*() const
    {
        return *operator->();
    }

private:
    void Adopt(T* ip_object)
    {
        if (ip_object == nullptr)
            return;
        int* l_count = nullptr;
        try
        {
            l_count = new int(1);
        }
        catch (...)
        {
            delete ip_object;
            throw;
        }
        mp_object = ip_object;
        mp_referenceCount = l_count;
    }

    void Release()
    {
        if (mp_referenceCount != nullptr && --*mp_referenceCount == 0)
        {
            delete mp_object;
            delete mp_referenceCount;
        }
        mp_object = nullptr;
        mp_referenceCount = nullptr;
    }

    T* mp_object;
    int* mp_referenceCount;
};
