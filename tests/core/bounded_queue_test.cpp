// SPDX-License-Identifier: Apache-2.0
// The mechanisms the session's bounded queues share: a push that keeps the
// newest items, its race with a drain on another thread, and the drain into a
// null-terminated array.
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "hooked_platform.h"
#include "vrl/fake_platform.h"

namespace {

constexpr int kNew = 9;       // the pushed item; 0.. are the items queued before
constexpr int kNoQueue = -1;  // a capacity that stands for no queue at all

class BoundedQueueTest : public ::testing::Test {
  protected:
    void SetUp() override { vrl_queue_set_platform(&hooked_); }
    void TearDown() override {
        vrl_queue_destroy(queue_);
        vrl_queue_set_platform(nullptr);
    }

    // A queue of capacity (none for kNoQueue) holding the first `queued` items.
    vrlQueue* make(int capacity, int queued) {
        if (capacity != kNoQueue) {
            vrl_queue_create(&queue_, capacity);
        }
        for (int i = 0; i < queued; ++i) {
            EXPECT_EQ(vrl_queue_push(queue_, &items_[i]), VRL_QUEUE_OK);
        }
        return queue_;
    }

    int index_of(const void* item) const {
        return static_cast<int>(static_cast<const int*>(item) - items_);
    }

    // What the queue holds, oldest first, as item indices; the queue is emptied.
    std::vector<int> contents() {
        std::vector<int> out;
        while (void* item = vrl_queue_pop(queue_)) {
            out.push_back(index_of(item));
        }
        return out;
    }

    Velmora::FakePlatform fake_;
    HookedPlatform hooked_{fake_};
    vrlQueue* queue_ = nullptr;
    int items_[kNew + 1] = {};
};

struct PushCase {
    const char* name;
    int capacity;
    int queued;  // items in the queue before the push
    vrlFullQueueRace race;
    bool drainedMeanwhile;     // another thread empties the queue as the push finds it full
    bool pushed;               // what the push returns
    std::vector<int> dropped;  // items handed to drop, in order
    std::vector<int> after;    // what the queue holds afterwards
};

TEST_F(BoundedQueueTest, PushKeepsTheNewest) {
    const std::vector<PushCase> cases = {
        {"room", 3, 1, vrlFullQueueRace::Refuse, false, true, {}, {0, kNew}},
        {"full: the oldest goes", 3, 3, vrlFullQueueRace::Refuse, false, true, {0}, {1, 2, kNew}},
        {"full, retrying: the oldest goes",
         2,
         2,
         vrlFullQueueRace::Retry,
         false,
         true,
         {0},
         {1, kNew}},
        {"capacity 1", 1, 1, vrlFullQueueRace::Refuse, false, true, {0}, {kNew}},
        {"no slots", 0, 0, vrlFullQueueRace::Retry, false, false, {}, {}},
        {"no queue", kNoQueue, 0, vrlFullQueueRace::Retry, false, false, {}, {}},
        {"drained meanwhile, retrying: kept",
         2,
         2,
         vrlFullQueueRace::Retry,
         true,
         true,
         {},
         {kNew}},
        {"drained meanwhile, refusing: refused",
         2,
         2,
         vrlFullQueueRace::Refuse,
         true,
         false,
         {},
         {}},
    };
    for (const PushCase& c : cases) {
        SCOPED_TRACE(c.name);
        vrlQueue* queue = make(c.capacity, c.queued);
        int drainedCount = 0;
        hooked_.afterRelease = [&] {
            vrl_free(static_cast<void*>(vrl_queue_drain(queue, &drainedCount)));
        };
        // The next queue lock given back is the push's that found the queue full.
        hooked_.releaseArmed = c.drainedMeanwhile;

        std::vector<int> dropped;
        const bool pushed = vrl_queue_push_newest(queue, &items_[kNew], c.race, [&](int* oldest) {
            dropped.push_back(index_of(oldest));
        });

        EXPECT_EQ(pushed, c.pushed);
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(contents(), c.after);
        EXPECT_EQ(drainedCount, c.drainedMeanwhile ? c.queued : 0);
        hooked_.releaseArmed = false;
        vrl_queue_destroy(queue_);
        queue_ = nullptr;
    }
}

TEST_F(BoundedQueueTest, TakeAllHandsOverEveryItemNullTerminated) {
    const struct {
        const char* name;
        int capacity;
        int queued;
        std::vector<int> taken;  // empty: null is returned
    } cases[] = {
        {"no queue", kNoQueue, 0, {}},
        {"empty", 3, 0, {}},
        {"oldest first", 3, 3, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrlQueue* queue = make(c.capacity, c.queued);
        int released = 0;
        int count = -1;
        int** all = vrl_queue_take_all<int>(
            queue, [&](int*) { ++released; }, &count);

        std::vector<int> taken;
        for (int** p = all; p != nullptr && *p != nullptr; ++p) {
            taken.push_back(index_of(*p));
        }
        EXPECT_EQ(all == nullptr, c.taken.empty());
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(count, static_cast<int>(c.taken.size()));
        EXPECT_EQ(released, 0);
        EXPECT_EQ(vrl_queue_count(queue), 0);
        vrl_free(static_cast<void*>(all));
        vrl_queue_destroy(queue_);
        queue_ = nullptr;
    }
}

TEST_F(BoundedQueueTest, DestroyAllReleasesWhatIsStillQueued) {
    vrlQueue* queue = make(4, 3);
    queue_ = nullptr;  // destroyed below
    std::vector<int> released;
    vrl_queue_destroy_all<int>(queue, [&](int* item) { released.push_back(index_of(item)); });
    EXPECT_EQ(released, (std::vector<int>{0, 1, 2}));
}

}  // namespace
