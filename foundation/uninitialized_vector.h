// A std::vector whose resize leaves new elements of a trivial type
// uninitialised, for the large arrays an optimisation step fills in its
// parallel region (the base weights: 6 MiB at 64^3, 48 MiB at 128^3).
// Zeroing them first took one thread 1.2 ms at 64^3 and 23 ms at 128^3
// per step, the page faults included (a fresh vector of that size, timed
// on its own); left uninitialised, each thread touches the pages of its
// own share first.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// std::allocator, except that construction without arguments
// default-initialises (leaves a trivial value as it is) instead of
// value-initialising (zeroing).
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Every element must be written before it is read.
template <typename T>
using UninitializedVector = std::vector<T, DefaultInitAllocator<T>>;
