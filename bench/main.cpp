// SPDX-License-Identifier: Apache-2.0
// The benchmark driver: runs every benchmark, keeps Google Benchmark's JSON
// output (--benchmark_out) and prints one table with libvrl next to the anchors.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs the registered benchmarks and condenses their results into Markdown tables. The library
// hands finished runs to the reporter, which reduces each one to a Result and stores it under the
// benchmark's full name, keeping the fastest when a name repeats. Printing waits for the end,
// because a row combines several benchmarks. Rows find their results by name alone, so the strings
// here must match the registered names, and a result that is absent prints as a dash.
struct Result {
    double ns = 0.0;  // time per iteration
    double bytesPerSecond = 0.0;
    std::map<std::string, double> counters;
};

// Collects the runs and prints the table when all have finished.
class TableReporter final : public benchmark::BenchmarkReporter {
  public:
    // Returning true lets the benchmarks run; false would make the library stop here.
    bool ReportContext(const Context& context) override {
        context_ = context.cpu_info.num_cpus;
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                continue;  // the table takes the fastest repetition
            }
            // A failed or skipped run is reported on stderr and not stored, so its cells show a
            // dash instead of a misleading time.
            if (run.error_occurred) {
                std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(),
                             run.error_message.c_str());
                continue;
            }
            Result r;
            // The adjusted time is per iteration in the run's own unit. Dividing by the units per
            // second gives seconds: 2500 ns / 1e9 = 0.0000025 s, which the next step turns back
            // into 2500 ns. A run reported in ms ends up in the same unit.
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            r.ns = seconds * 1e9;
            for (const auto& c : run.counters) {
                r.counters[c.first] = c.second.value;
            }
            // Present only for benchmarks that call SetBytesProcessed; for others the rate stays 0
            // and cell() leaves it out.
            const auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end()) {
                r.bytesPerSecond = bytes->second.value;
            }
            // With repetitions the fastest one stands for the run: the least
            // disturbed by other work on the machine.
            const auto it = results_.find(run.benchmark_name());
            // The whole Result is replaced, so time, rate and counters in a row come from the same
            // repetition.
            if (it == results_.end() || r.ns < it->second.ns) {
                results_[run.benchmark_name()] = r;
            }
        }
    }

    void Finalize() override {
        std::printf("\nlibvrl benchmarks (%d CPUs as reported by the machine)\n\n", context_);
        std::printf(
            "| work | libvrl | RapidJSON | nlohmann | libvrl / RapidJSON | libvrl / nlohmann |\n");
        std::printf("|---|---|---|---|---|---|\n");
        row("Heartbeat", "heartbeat build + write");
        row("Writer", "writer alone (built heartbeat)");
        row("ParseReply", "parse a typical reply");
        row("Parse2048", "parse a 2048-byte reply");
        // This group has no anchors of its own, so it is set against those of ParseReply, which
        // parse the same text.
        row("ParseReplyShared", "parse a typical reply, locked dictionaries", "ParseReply");

        std::printf("\n| per | allocations | bytes allocated | platform locks created |\n");
        std::printf("|---|---|---|---|\n");
        counts("Allocations/Heartbeat", "heartbeat (build + write)");
        counts("Allocations/QueuedEvent", "queued event");

        std::printf(
            "\n| sessions | memory per idle session | memory per queued event | locks per session "
            "| "
            "heartbeat tick | monitor poll |\n");
        std::printf("|---|---|---|---|---|---|\n");
        for (const char* n : {"1", "10", "100", "1000"}) {
            // The suffixes repeat how bench/scale_bench.cpp registers these benchmarks: 1 and 3000
            // fixed iterations, the latter with manual time. A changed count there needs the same
            // change here.
            const Result* memory = find(std::string("Scale/Memory/") + n + "/iterations:1");
            const Result* tick =
                find(std::string("Scale/HeartbeatTick/") + n + "/iterations:3000/manual_time");
            const Result* poll = find(std::string("Scale/MonitorPoll/") + n);
            std::printf("| %s | %s | %s | %s | %s | %s |\n", n,
                        memory ? bytes(counter(*memory, "bytes_per_session")).c_str() : "-",
                        memory ? bytes(counter(*memory, "bytes_per_event")).c_str() : "-",
                        memory ? number(counter(*memory, "locks_per_session")).c_str() : "-",
                        tick ? time(tick->ns).c_str() : "-", poll ? time(poll->ns).c_str() : "-");
        }
        std::printf("\n");
        std::fflush(stdout);
    }

  private:
    const Result* find(const std::string& name) const {
        auto it = results_.find(name);
        if (it == results_.end()) {
            // Second try for manually timed benchmarks: "Heartbeat/libvrl" is stored as
            // "Heartbeat/libvrl/manual_time".
            it = results_.find(name + "/manual_time");
        }
        return it == results_.end() ? nullptr : &it->second;
    }

    static double counter(const Result& r, const char* name) {
        const auto it = r.counters.find(name);
        // An absent counter reads as 0, so it prints as 0 and not as a dash.
        return it == r.counters.end() ? 0.0 : it->second;
    }

    // Picks the unit by size: 640 gives "640 ns", 1500 gives "1.50 us" and 2500000 gives "2.50
    // ms".
    static std::string time(double ns) {
        char text[64];
        if (ns >= 1e6) {
            std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
        } else if (ns >= 1e3) {
            std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
        } else {
            std::snprintf(text, sizeof text, "%.0f ns", ns);
        }
        return text;
    }

    static std::string throughput(double bytesPerSecond) {
        char text[64];
        // Decimal megabytes, unlike the binary KiB in bytes().
        std::snprintf(text, sizeof text, "%.0f MB/s", bytesPerSecond / 1e6);
        return text;
    }

    static std::string bytes(double n) {
        char text[64];
        // Sizes below 10 KiB stay exact in bytes: 4096 prints as "4096 B", 12288 as "12.0 KiB".
        if (n >= 10240.0) {
            std::snprintf(text, sizeof text, "%.1f KiB", n / 1024.0);
        } else {
            std::snprintf(text, sizeof text, "%.0f B", n);
        }
        return text;
    }

    static std::string number(double n) {
        char text[64];
        // Whole numbers print without decimals, averages with one: 6 gives "6" and 6.3 gives
        // "6.3".
        std::snprintf(text, sizeof text,
                      n == static_cast<double>(static_cast<long long>(n)) ? "%.0f" : "%.1f", n);
        return text;
    }

    std::string cell(const Result* r) const {
        if (r == nullptr) {
            return "-";
        }
        std::string text = time(r->ns);
        if (r->bytesPerSecond > 0.0) {
            text += ", " + throughput(r->bytesPerSecond);
        }
        return text;
    }

    static std::string ratio(const Result* a, const Result* b) {
        // A time of zero is refused as well, since it would be the divisor.
        if (a == nullptr || b == nullptr || b->ns <= 0.0) {
            return "-";
        }
        char text[32];
        // Below 1 means a is faster: 500 ns against 1000 ns gives "0.50x".
        std::snprintf(text, sizeof text, "%.2fx", a->ns / b->ns);
        return text;
    }

    // anchors: the group whose anchors the row is compared with (default: its own).
    void row(const std::string& group, const char* label, const std::string& anchors = "") const {
        const std::string other = anchors.empty() ? group : anchors;
        const Result* own = find(group + "/libvrl");
        const Result* rapid = find(other + "/RapidJSON");
        const Result* nl = find(other + "/nlohmann");
        std::printf("| %s | %s | %s | %s | %s | %s |\n", label, cell(own).c_str(),
                    cell(rapid).c_str(), cell(nl).c_str(), ratio(own, rapid).c_str(),
                    ratio(own, nl).c_str());
    }

    void counts(const std::string& name, const char* label) const {
        // Matches the Iterations(200) with which the allocation benchmarks are registered.
        const Result* r = find(name + "/iterations:200");
        if (r == nullptr) {
            std::printf("| %s | - | - | - |\n", label);
            return;
        }
        std::printf("| %s | %s | %s | %s |\n", label, number(counter(*r, "allocs")).c_str(),
                    bytes(counter(*r, "alloc_bytes")).c_str(),
                    number(counter(*r, "locks")).c_str());
    }

    int context_ = 0;
    std::map<std::string, Result> results_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv; anything left over, such as a mistyped
    // option, ends the program before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    TableReporter table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}
