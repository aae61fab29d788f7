// SPDX-License-Identifier: Apache-2.0
// The bounded queues of a session: its events, its log entries and its
// pending-heartbeat records (session.h), each a vrlQueue of owned items.
//
// They share two mechanisms, written here once: a push that keeps the newest
// items by dropping the oldest, and a drain that hands every item over as one
// null-terminated array. What a queue does beyond that stays with its owner
// (the event queue's trace, the pending records' maximum).
//
// Threads: every step is one operation of the queue under its own lock, so
// another thread may drain the queue between two steps; the race rule below says
// what a push does then. Any thread.
#pragma once

#include <cstdlib>

#include "core/containers.h"

// What a push onto a full queue does when the oldest item is already gone as it
// pops it: another thread drained the queue in between.
enum class vrlFullQueueRace {
    Retry,   // push again: the drain made room, the item is kept
    Refuse,  // give up: the push refuses the item
};

// Pushes item at the tail of queue. While the queue is full its oldest item is
// popped and handed to drop, which releases it. True when item is queued; false
// when the queue refuses it (no queue or no slots, or a full queue emptied in
// between with vrlFullQueueRace::Refuse), and item is then still the caller's.
template <typename T, typename Drop>
bool vrl_queue_push_newest(vrlQueue* queue, T* item, vrlFullQueueRace race, Drop&& drop) {
    for (;;) {
        const int pushed = vrl_queue_push(queue, item);
        if (pushed == VRL_QUEUE_OK) {
            return true;
        }
        if (pushed != VRL_QUEUE_FULL) {
            return false;
        }
        void* oldest = vrl_queue_pop(queue);
        if (oldest != nullptr) {
            drop(static_cast<T*>(oldest));
        } else if (race == vrlFullQueueRace::Refuse) {
            return false;
        }
    }
}

// Every item of queue, oldest first, in a new array followed by a null entry;
// the queue is emptied. The caller owns the items and the array (vrl_free).
// Null when the queue is missing or empty; null as well when the array cannot be
// made, and the drained items are then handed to release. *count (when count is
// given) receives the number of items, 0 with null.
template <typename T, typename Release>
T** vrl_queue_take_all(vrlQueue* queue, Release&& release, int* count = nullptr) {
    if (count != nullptr) {
        *count = 0;
    }
    if (queue == nullptr || vrl_queue_count(queue) == 0) {
        return nullptr;
    }
    int drained = 0;
    void** items = vrl_queue_drain(queue, &drained);
    if (items == nullptr || drained <= 0) {
        vrl_free(static_cast<void*>(items));
        return nullptr;
    }
    auto* all = static_cast<T**>(std::malloc((static_cast<size_t>(drained) + 1) * sizeof(T*)));
    for (int i = 0; i < drained; ++i) {
        if (all != nullptr) {
            all[i] = static_cast<T*>(items[i]);
        } else {
            release(static_cast<T*>(items[i]));
        }
    }
    vrl_free(static_cast<void*>(items));
    if (all == nullptr) {
        return nullptr;
    }
    all[drained] = nullptr;
    if (count != nullptr) {
        *count = drained;
    }
    return all;
}

// Hands every item still queued to release and destroys the queue. A null queue
// is harmless.
template <typename T, typename Release>
void vrl_queue_destroy_all(vrlQueue* queue, Release&& release) {
    if (queue == nullptr) {
        return;
    }
    int count = 0;
    void** items = vrl_queue_drain(queue, &count);
    for (int i = 0; i < count; ++i) {
        release(static_cast<T*>(items[i]));
    }
    vrl_free(static_cast<void*>(items));
    vrl_queue_destroy(queue);
}
