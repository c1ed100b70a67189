// Vectors whose resize leaves new elements for the caller to fill. First a
// std::vector whose resize leaves new elements of a trivial type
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

// std::allocator, except that construction without arguments does
// nothing, even for a type whose members have initialisers: for the
// records of a large array that the caller fills in a parallel loop of its
// own (a 256^3 volume's 1 GiB of voxels took one thread 0.35 s to fill,
// most of it faulting the pages in). T must be an aggregate of plain
// values, which exists as soon as its storage does.
template <typename T>
struct UnfilledAllocator : std::allocator<T> {
    static_assert(std::is_aggregate_v<T> && std::is_trivially_copyable_v<T>, "a record of plain values");
    template <typename U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() = default;
    template <typename U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U*) noexcept
    {
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
