// SPDX-License-Identifier: Apache-2.0
// Scale: memory per idle session and per queued event with 1, 10, 100 and
// 1000 sessions on the fake platform, and the cost of one heartbeat tick and
// one monitor poll as the number of sessions grows (it must stay flat).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/world.h"
#include "core/event_queue.h"
#include "core/heartbeat.h"
#include "core/monitor.h"
#include "core/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using vrl_bench::World;

constexpr int kEventsPerSession = 10;

std::vector<vrlSession*> open_sessions(World& world, int count) {
    std::vector<vrlSession*> sessions;
    sessions.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (vrlSession* s = world.openIdleSession(true)) {
            sessions.push_back(s);
        }
    }
    world.answerAll();
    return sessions;
}

// Memory: heap growth while opening the sessions, then while queueing
// kEventsPerSession custom events on each.
void Scale_Memory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    double perSession = 0.0;
    double perEvent = 0.0;
    double locksPerSession = 0.0;
    for (auto _ : state) {
        World world;
        const size_t locksBefore = world.platform().liveLocks();
        const size_t requestsBefore = world.platform().requestCount();
        vrl_bench::AllocationWindow sessionsWindow;
        std::vector<vrlSession*> sessions = open_sessions(world, count);
        sessionsWindow.stop();
        locksPerSession = static_cast<double>(world.platform().liveLocks() - locksBefore) /
                          static_cast<double>(count);
        // The fake platform keeps a record of every request (the first
        // heartbeats): its size, measured on a copy, is not the sessions' memory.
        const std::vector<Velmora::FakeHttpRequest> all = world.platform().requests();
        int64_t requestBytes = 0;
        {
            vrl_bench::AllocationWindow copyWindow;
            const std::vector<Velmora::FakeHttpRequest> fresh(
                all.begin() + static_cast<std::ptrdiff_t>(requestsBefore), all.end());
            copyWindow.stop();
            requestBytes = copyWindow.liveBytes();
        }
        perSession = static_cast<double>(sessionsWindow.liveBytes() - requestBytes) /
                     static_cast<double>(count);

        vrl_bench::AllocationWindow eventsWindow;
        for (vrlSession* s : sessions) {
            for (int i = 0; i < kEventsPerSession; ++i) {
                vrlDictionary* attributes = vrl_dict_create();
                vrl_dict_put_int(attributes, "n", i);
                vrl_session_enqueue(s, "custom",
                                    s->protocol->makeCustomEvent(s, "scale.event", attributes));
            }
        }
        eventsWindow.stop();
        perEvent = static_cast<double>(eventsWindow.liveBytes()) /
                   static_cast<double>(count * kEventsPerSession);
    }
    state.counters["bytes_per_session"] = perSession;
    state.counters["bytes_per_event"] = perEvent;
    state.counters["locks_per_session"] = locksPerSession;
}

// One heartbeat tick of one session (round robin) among count open sessions.
void Scale_HeartbeatTick(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    World world;
    std::vector<vrlSession*> sessions = open_sessions(world, count);
    size_t next = 0;
    for (auto _ : state) {
        vrlSession* s = sessions[next];
        next = (next + 1) % sessions.size();
        const auto start = Clock::now();
        vrl_heartbeat_timer_callback(vrl_heartbeat_timer_context(s->key));
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        world.answerAll();
    }
}

// One monitor poll of one session (round robin) among count open sessions,
// driven through the poll timers the monitors created on the platform.
void Scale_MonitorPoll(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    World world;
    std::vector<vrlSession*> sessions = open_sessions(world, count);
    std::vector<Velmora::FakeTimerInfo> polls;
    for (const Velmora::FakeTimerInfo& t : world.platform().timers()) {
        if (t.callback == vrl_monitor_poll) {
            polls.push_back(t);
        }
    }
    if (polls.empty()) {
        state.SkipWithError("no poll timer");
        return;
    }
    size_t next = 0;
    for (auto _ : state) {
        const Velmora::FakeTimerInfo& t = polls[next];
        next = (next + 1) % polls.size();
        t.callback(t.userData);
    }
    world.answerAll();
}

}  // namespace

BENCHMARK(Scale_Memory)->Name("Scale/Memory")->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1);
BENCHMARK(Scale_HeartbeatTick)
    ->Name("Scale/HeartbeatTick")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3000)
    ->UseManualTime();
BENCHMARK(Scale_MonitorPoll)->Name("Scale/MonitorPoll")->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
