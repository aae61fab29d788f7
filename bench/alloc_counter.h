// SPDX-License-Identifier: Apache-2.0
// Counting allocator of the benchmark binary.
//
// The binary replaces malloc, calloc, realloc, free and the aligned forms (the
// core allocates with malloc and vrl_strdup, the C++ runtime's operator new
// calls malloc), so every heap allocation of the process passes through here.
// Counting is off by default, so timed loops pay only for one relaxed load;
// an AllocationWindow switches it on for one measured stretch of work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrl_bench {

struct AllocationTotals {
    uint64_t allocations = 0;     // malloc, calloc, aligned forms, realloc of null
    uint64_t reallocations = 0;   // realloc of a live block
    uint64_t frees = 0;           // free of a non-null block
    int64_t liveBytes = 0;        // usable bytes allocated minus freed
    uint64_t allocatedBytes = 0;  // usable bytes allocated
};

// Totals of the windows run so far on any thread.
AllocationTotals allocation_totals();

// Counts every allocation between construction and stop() (or destruction).
class AllocationWindow {
  public:
    AllocationWindow();
    ~AllocationWindow();
    AllocationWindow(const AllocationWindow&) = delete;
    AllocationWindow& operator=(const AllocationWindow&) = delete;

    // Ends the window; the figures below stay as they are from then on.
    void stop();

    uint64_t allocations() const;  // allocations and reallocations
    int64_t liveBytes() const;     // net growth of the heap
    uint64_t allocatedBytes() const;

  private:
    AllocationTotals start_;
    AllocationTotals end_;
    bool open_;
};

}  // namespace vrl_bench
