// SPDX-License-Identifier: Apache-2.0
// The counting allocator: forwards to the C library's own entry points.
#include "bench/alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" {
// These declarations name glibc's own allocator entry points. Each replacement below calls its
// counterpart here, since calling the public name would re-enter the replacement. The wrappers
// pass the blocks they handle to note_allocation and note_free, which update the shared counters
// while a window is open, and AllocationWindow turns two snapshots of those counters into
// differences.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

// A count and not a flag, so that windows may overlap: counting goes on until the last open one
// stops.
std::atomic<int> g_windows{0};
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_reallocations{0};
std::atomic<uint64_t> g_frees{0};
// Signed, because a block allocated before a window and freed inside it is only subtracted, which
// can take the sum below zero.
std::atomic<int64_t> g_liveBytes{0};
std::atomic<uint64_t> g_allocatedBytes{0};

inline bool counting() {
    return g_windows.load(std::memory_order_relaxed) > 0;
}

void note_allocation(void* p) {
    if (p != nullptr && counting()) {
        // The usable size can exceed the requested one. The free side measures the same way, so a
        // block adds and removes equal amounts.
        const auto size = static_cast<int64_t>(malloc_usable_size(p));
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        g_liveBytes.fetch_add(size, std::memory_order_relaxed);
        g_allocatedBytes.fetch_add(static_cast<uint64_t>(size), std::memory_order_relaxed);
    }
}

void note_free(void* p) {
    if (p != nullptr && counting()) {
        g_frees.fetch_add(1, std::memory_order_relaxed);
        g_liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)),
                              std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
    void* p = __libc_malloc(size);
    note_allocation(p);
    return p;
}

void* calloc(size_t count, size_t size) noexcept {
    void* p = __libc_calloc(count, size);
    note_allocation(p);
    return p;
}

void* realloc(void* old, size_t size) noexcept {
    if (old == nullptr) {
        return malloc(size);
    }
    // Read once, so that both halves of this call agree even if a window opens or closes in
    // between.
    const bool count = counting();
    // Measured before the call, as old may no longer be valid afterwards. Growth from 24 to 56
    // usable bytes adds 32 to both byte counters; shrinking from 56 to 24 takes 32 off the live
    // bytes only.
    const auto before = count ? static_cast<int64_t>(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, size);
    if (count) {
        g_reallocations.fetch_add(1, std::memory_order_relaxed);
        if (p != nullptr) {
            const auto after = static_cast<int64_t>(malloc_usable_size(p));
            g_liveBytes.fetch_add(after - before, std::memory_order_relaxed);
            if (after > before) {
                g_allocatedBytes.fetch_add(static_cast<uint64_t>(after - before),
                                           std::memory_order_relaxed);
            }
        } else if (size == 0) {
            // glibc's realloc to size 0 frees the block and returns null, so its whole size goes.
            // A null for any other size means failure: the old block lives on and the bytes stay
            // unchanged.
            g_liveBytes.fetch_sub(before, std::memory_order_relaxed);
        }
    }
    return p;
}

void free(void* p) noexcept {
    // Must come before the release, because it reads the block's usable size.
    note_free(p);
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size) noexcept {
    void* p = __libc_memalign(alignment, size);
    note_allocation(p);
    return p;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    // memalign does the counting; noting the block here as well would count it twice.
    return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    void* p = memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

}  // extern "C"

namespace vrl_bench {

AllocationTotals allocation_totals() {
    AllocationTotals t;
    t.allocations = g_allocations.load(std::memory_order_relaxed);
    t.reallocations = g_reallocations.load(std::memory_order_relaxed);
    t.frees = g_frees.load(std::memory_order_relaxed);
    t.liveBytes = g_liveBytes.load(std::memory_order_relaxed);
    t.allocatedBytes = g_allocatedBytes.load(std::memory_order_relaxed);
    return t;
}

AllocationWindow::AllocationWindow() : open_(true) {
    // Counting starts before the snapshot is taken, and stop() takes its snapshot before counting
    // ends.
    g_windows.fetch_add(1, std::memory_order_relaxed);
    start_ = allocation_totals();
    end_ = start_;
}

AllocationWindow::~AllocationWindow() {
    stop();
}

void AllocationWindow::stop() {
    // Makes a second call harmless to the count of windows, such as the destructor's after an
    // explicit stop().
    if (open_) {
        end_ = allocation_totals();
        g_windows.fetch_sub(1, std::memory_order_relaxed);
        open_ = false;
    }
}

uint64_t AllocationWindow::allocations() const {
    const AllocationTotals now = open_ ? allocation_totals() : end_;
    // With 12 new allocations and 3 reallocations since the start this gives 15.
    return (now.allocations - start_.allocations) + (now.reallocations - start_.reallocations);
}

int64_t AllocationWindow::liveBytes() const {
    const AllocationTotals now = open_ ? allocation_totals() : end_;
    return now.liveBytes - start_.liveBytes;
}

uint64_t AllocationWindow::allocatedBytes() const {
    const AllocationTotals now = open_ ? allocation_totals() : end_;
    return now.allocatedBytes - start_.allocatedBytes;
}

}  // namespace vrl_bench
