// A std::vector whose resize leaves the new elements for the caller to
// write, for the large arrays the steps fill in their parallel regions: the
// base weights (6 MiB at 64^3, 48 MiB at 128^3; zeroing them first took one
// thread 1.2 ms at 64^3 and 23 ms at 128^3 per step, the page faults
// included) and a volume's voxel records (filling a 256^3 volume's 1 GiB
// took one thread 0.35 s, most of it faulting the pages in). Left unwritten,
// each thread touches the pages of its own share first.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// std::allocator, except that construction without arguments does nothing,
// even for a record whose members have initialisers. T must be a plain
// value (a number, or an aggregate of them), which exists as soon as its
// storage does.
template <typename T>
struct UnwrittenAllocator : std::allocator<T> {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> &&
                      (std::is_scalar_v<T> || std::is_aggregate_v<T>),
                  "a plain value");
    template <typename U>
    struct rebind {
        using other = UnwrittenAllocator<U>;
    };
    UnwrittenAllocator() = default;
    template <typename U>
    UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept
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

// Every element must be written before it is read.
template <typename T>
using UninitializedVector = std::vector<T, UnwrittenAllocator<T>>;
