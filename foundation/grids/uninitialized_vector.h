// A std::vector whose resize leaves the new elements for the caller to
// write, for the large arrays the steps fill in their parallel regions: the
// optimisation step's base weights and a volume's voxel records. Zeroing
// them first would be one thread's serial work, most of it faulting the
// pages in; left unwritten, each thread touches the pages of its own share
// first.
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
