// SPDX-License-Identifier: Apache-2.0
// The hot path: a full content heartbeat built from a session's state and
// written, the writer alone and the parser, each next to RapidJSON and
// nlohmann-json doing the same work on the same document in the same run.
//
// libvrl's heartbeat is timed as the protocol object's buildHeartbeat on a
// session prepared through the API; the events it drains are queued again
// before every iteration, outside the timed stretch (manual timing). The
// anchors build the same document (read from the heartbeat libvrl wrote) as a
// DOM and write it.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/alloc_counter.h"
#include "bench/world.h"
#include "core/json.h"
#include "core/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using vrl_bench::World;

// Gives fractional seconds, the unit SetIterationTime expects: 1.5 ms between a and b becomes
// 0.0015.
double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// ---------------------------------------------------------------------------
// The document as the anchors see it
// ---------------------------------------------------------------------------

// A heartbeat written by libvrl from a fully described session, and its model
// parsed by RapidJSON (the source the anchors build their documents from).
struct HeartbeatModel {
    std::string text;
    rapidjson::Document model;
};

// Built on the first call and kept for the rest of the process, so references to the text and the
// model stay valid in every benchmark. The World used to write the heartbeat ends with the lambda;
// only the text and the parsed copy remain. Callers fetch the model before their timing loop,
// which keeps this one-time work out of the figures.
const HeartbeatModel& heartbeat_model() {
    static HeartbeatModel* m = [] {
        auto* out = new HeartbeatModel;
        World world;
        vrlSession* s = world.openSettledSession();
        if (s != nullptr) {
            // Events and logs have to be queued before the heartbeat is built, or the document
            // would lack them.
            world.queueEvents(s);
            world.queueLogs(s);
            out->text = vrl_bench::heartbeat_text(s);
        }
        // Parse copies what it needs into the document, so the text stays intact for the
        // benchmarks that read it directly.
        out->model.Parse(out->text.c_str());
        return out;
    }();
    return *m;
}

// Copies src into dst depth first, with all memory taken from the one allocator of the target
// document. String values are copied but keys only refer to src's characters, so src has to
// outlive dst; the model from heartbeat_model() does.
void build_rapidjson(const rapidjson::Value& src, rapidjson::Value& dst,
                     rapidjson::Document::AllocatorType& a) {
    switch (src.GetType()) {
        case rapidjson::kObjectType:
            dst.SetObject();
            for (const auto& member : src.GetObject()) {
                rapidjson::Value value;
                // The child is finished before it is attached, because AddMember moves it into the
                // object and leaves value null.
                build_rapidjson(member.value, value, a);
                // Keys as an application writes them: constant texts, not copied.
                dst.AddMember(rapidjson::Value(rapidjson::StringRef(member.name.GetString(),
                                                                    member.name.GetStringLength())),
                              value, a);
            }
            break;
        case rapidjson::kArrayType:
            dst.SetArray();
            // The element count is known, so the array is sized once and does not grow during the
            // loop.
            dst.Reserve(src.Size(), a);
            for (const auto& element : src.GetArray()) {
                rapidjson::Value value;
                build_rapidjson(element, value, a);
                dst.PushBack(value, a);
            }
            break;
        case rapidjson::kStringType:
            dst.SetString(src.GetString(), src.GetStringLength(), a);  // session texts: copied
            break;
        case rapidjson::kNumberType:
            // IsInt holds only for values that fit a 32-bit int. Fractions take the other branch,
            // and so does a larger integer such as 3000000000, which becomes a double.
            if (src.IsInt()) {
                dst.SetInt(src.GetInt());
            } else {
                dst.SetDouble(src.GetDouble());
            }
            break;
        // RapidJSON has separate types for true and false; GetBool tells them apart again.
        case rapidjson::kTrueType:
        case rapidjson::kFalseType:
            dst.SetBool(src.GetBool());
            break;
        default:
            dst.SetNull();
            break;
    }
}

// The same depth-first copy for nlohmann-json, returned by value. Here keys are copied as well,
// since its objects own their key strings. Its default object type is an ordered map, so the
// members are written sorted by key and not in the order of the model.
nlohmann::json build_nlohmann(const rapidjson::Value& src) {
    switch (src.GetType()) {
        case rapidjson::kObjectType: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& member : src.GetObject()) {
                object.emplace(std::string(member.name.GetString(), member.name.GetStringLength()),
                               build_nlohmann(member.value));
            }
            return object;
        }
        case rapidjson::kArrayType: {
            nlohmann::json array = nlohmann::json::array();
            // The json class has no reserve of its own, so the call goes to the vector underneath.
            array.get_ref<nlohmann::json::array_t&>().reserve(src.Size());
            for (const auto& element : src.GetArray()) {
                array.push_back(build_nlohmann(element));
            }
            return array;
        }
        case rapidjson::kStringType:
            return std::string(src.GetString(), src.GetStringLength());
        case rapidjson::kNumberType:
            if (src.IsInt()) {
                return src.GetInt();
            }
            return src.GetDouble();
        case rapidjson::kTrueType:
        case rapidjson::kFalseType:
            return src.GetBool();
        default:
            // A null pointer converts to the JSON value null.
            return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Heartbeat build + write
// ---------------------------------------------------------------------------

void Heartbeat_libvrl(benchmark::State& state) {
    World world;
    vrlSession* s = world.openSettledSession();
    // The benchmark has to return before its loop once it is marked as skipped.
    if (s == nullptr) {
        state.SkipWithError("no session");
        return;
    }
    IProtocol* protocol = s->protocol;
    size_t bytes = 0;
    int events = 0;
    for (auto _ : state) {
        // buildHeartbeat drains the queue, so without this refill only the first iteration would
        // write a full document.
        events += world.queueEvents(s);
        world.queueLogs(s);
        world.tick();
        // Only buildHeartbeat lies between the two clock readings. Queueing, the tick, measuring
        // the length and freeing the text all stay outside.
        const auto start = Clock::now();
        char* text = protocol->buildHeartbeat(s);
        const auto end = Clock::now();
        // Takes effect because the benchmark is registered with UseManualTime; otherwise the
        // loop's own clock, which includes the refill, would be reported.
        state.SetIterationTime(seconds_between(start, end));
        // A null text counts as 0 bytes, which lowers the average instead of crashing strlen.
        bytes += text != nullptr ? std::strlen(text) : 0;
        vrl_free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // The average document size: 6000 bytes over 3 iterations give 2000.
    state.counters["doc_bytes"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.counters["events"] =
        static_cast<double>(events) / static_cast<double>(state.iterations());
}

void Heartbeat_RapidJSON(benchmark::State& state) {
    // Fetched before the loop, so a first call that still has to build the model is not timed.
    const rapidjson::Document& model = heartbeat_model().model;
    size_t bytes = 0;
    for (auto _ : state) {
        // Document and buffer are created and destroyed inside the loop body, so their allocation
        // and release belong to the measured time. The libvrl variant frees its text after the
        // clock has stopped.
        rapidjson::Document doc;
        // The document is both the target value and the owner of the allocator, so the copied
        // strings live exactly as long as it does.
        build_rapidjson(model, doc, doc.GetAllocator());
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        doc.Accept(writer);
        bytes += out.GetSize();
        // The output is not used otherwise; this keeps the compiler from dropping the work that
        // produced it.
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["doc_bytes"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void Heartbeat_nlohmann(benchmark::State& state) {
    const rapidjson::Document& model = heartbeat_model().model;
    size_t bytes = 0;
    for (auto _ : state) {
        // Building and dumping are timed together, as in the RapidJSON variant, along with the
        // destruction of both objects at the end of the iteration.
        const nlohmann::json doc = build_nlohmann(model);
        const std::string out = doc.dump();
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["doc_bytes"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// ---------------------------------------------------------------------------
// Writer alone (an already built document)
// ---------------------------------------------------------------------------

void Writer_libvrl(benchmark::State& state) {
    // Comes before the World below: a first call creates and destroys a World of its own, which is
    // then gone before this one is made.
    const std::string& text = heartbeat_model().text;
    World world;  // the platform the library's dictionaries are made on
    // A heartbeat document is private to its builder.
    vrlDictionary* doc = vrl_json_parse_flags(text.c_str(), VRL_DICT_PRIVATE);
    size_t bytes = 0;
    for (auto _ : state) {
        // Each iteration starts without a buffer, so obtaining the memory for the text is part of
        // the measured work, as it is for the fresh StringBuffer and string of the anchors.
        char* out = nullptr;
        uint32_t capacity = 0;
        uint32_t length = 0;
        vrl_json_write(doc, &out, &capacity, &length);
        bytes += length;
        benchmark::DoNotOptimize(out);
        vrl_free(out);
    }
    // Released while the World it was made on still exists; locals are destroyed only on return.
    vrl_dict_destroy(doc);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void Writer_RapidJSON(benchmark::State& state) {
    const rapidjson::Document& model = heartbeat_model().model;
    size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        // Writes the shared model directly. It is only read here, so nothing has to be rebuilt
        // between iterations.
        model.Accept(writer);
        bytes += out.GetSize();
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void Writer_nlohmann(benchmark::State& state) {
    // Converted once ahead of the loop, which leaves only dump() and the output string to be
    // timed.
    const nlohmann::json doc = build_nlohmann(heartbeat_model().model);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string out = doc.dump();
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// ---------------------------------------------------------------------------
// Parser: a typical reply and a reply of the largest accepted size
// ---------------------------------------------------------------------------

const std::string& typical_reply() {
    // The adjacent raw literals join into one text without line breaks.
    static const std::string text =
        R"({"t":"TlmServerResponse","err":"ok","seq":41,"clid":"8f14e45f-ceea-467f-a9c2-6a3b9c1d2e77",)"
        R"("cfg":{"slg":false,"hbi":20,"gw":"https://bench-gateway.example"},"maxhbinfos":2})";
    return text;
}

// 2048 bytes: configuration, nested objects, arrays of every kind and a text.
const std::string& large_reply() {
    static const std::string text = [] {
        std::string t =
            R"({"t":"TlmServerResponse","err":"ok","seq":41,"clid":"8f14e45f-ceea-467f-a9c2-6a3b9c1d2e77",)"
            R"("cfg":{"slg":true,"hbi":30,"gw":"https://bench-gateway.example","ratio":0.25,)"
            R"("limits":{"events":512,"logs":64,"pending":64}},"maxhbinfos":4,)"
            R"("ints":[1,2,3,5,8,13,21,34,55,89,144,233,377,610,987],)"
            R"("reals":[0.5,1.25,2.125,3.0625,4.5,5.75],"flags":[true,false,true,true],)"
            R"("names":["alpha","beta","gamma","delta","epsilon"],)"
            R"("servers":[{"host":"a.example","port":443,"w":0.5},{"host":"b.example","port":443,"w":0.3},)"
            R"({"host":"c.example","port":8443,"w":0.2}],)";
        int i = 0;
        // Adds numbered members until the text has at least 1900 bytes. For i = 3 this appends
        // "opt003":{"on":false,"level":21,"name":"option 3"} and a comma. One member is little
        // more than 50 bytes, so the text stays well short of 2046 and leaves room for the
        // padding.
        while (t.size() < 1900) {
            char member[96];
            std::snprintf(member, sizeof member,
                          R"("opt%03d":{"on":%s,"level":%d,"name":"option %d"},)", i,
                          i % 2 == 0 ? "true" : "false", i * 7, i);
            t += member;
            ++i;
        }
        t += R"("pad":")";
        // Filling up to 2046 bytes leaves exactly two for the closing quote and brace, which makes
        // 2048. Members added above shorten the padding but do not change the total, as long as
        // the text is still below 2046 here.
        while (t.size() < 2046) {
            t += 'x';
        }
        t += "\"}";
        return t;
    }();
    return text;
}

// flags: VRL_DICT_PRIVATE as reply handling parses, VRL_DICT_SHARED as
// vrl_json_parse does.
void parse_libvrl(benchmark::State& state, const std::string& text, uint32_t flags) {
    World world;  // the platform the library's dictionaries are made on
    for (auto _ : state) {
        // Parsing and destroying are timed as a pair, since each iteration must give back its
        // dictionary. The anchors likewise destroy their documents inside the loop.
        vrlDictionary* dict = vrl_json_parse_flags(text.c_str(), flags);
        benchmark::DoNotOptimize(dict);
        vrl_dict_destroy(dict);
    }
    // All iterations read the same text, so 1000 iterations of 2048 bytes make 2048000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void parse_rapidjson(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // A new document for each iteration, so no memory is carried over from the previous parse.
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        // MemberCount requires an object at the root, which both reply texts have.
        benchmark::DoNotOptimize(doc.MemberCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void parse_nlohmann(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // Throws on malformed text, so the reply texts must remain valid JSON.
        nlohmann::json doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ParseReply_libvrl(benchmark::State& state) {
    parse_libvrl(state, typical_reply(), VRL_DICT_PRIVATE);
}
// Same text as ParseReply_libvrl with only the flag changed, so the gap between the two is the
// cost of shared dictionaries.
void ParseReplyShared_libvrl(benchmark::State& state) {
    parse_libvrl(state, typical_reply(), VRL_DICT_SHARED);
}
void ParseReply_RapidJSON(benchmark::State& state) {
    parse_rapidjson(state, typical_reply());
}
void ParseReply_nlohmann(benchmark::State& state) {
    parse_nlohmann(state, typical_reply());
}
void Parse2048_libvrl(benchmark::State& state) {
    parse_libvrl(state, large_reply(), VRL_DICT_PRIVATE);
}
void Parse2048_RapidJSON(benchmark::State& state) {
    parse_rapidjson(state, large_reply());
}
void Parse2048_nlohmann(benchmark::State& state) {
    parse_nlohmann(state, large_reply());
}

// ---------------------------------------------------------------------------
// Allocations and platform locks per heartbeat and per queued event
// ---------------------------------------------------------------------------

void Allocations_Heartbeat(benchmark::State& state) {
    World world;
    vrlSession* s = world.openSettledSession();
    if (s == nullptr) {
        state.SkipWithError("no session");
        return;
    }
    IProtocol* protocol = s->protocol;
    uint64_t allocations = 0;
    uint64_t bytes = 0;
    size_t locks = 0;
    for (auto _ : state) {
        // Queued before the window opens, so these allocations are not charged to the heartbeat.
        world.queueEvents(s);
        world.queueLogs(s);
        // The platform's count keeps running, so the locks of one build are the difference between
        // two readings.
        const size_t locksBefore = world.platform().locksCreated();
        vrl_bench::AllocationWindow window;
        char* text = protocol->buildHeartbeat(s);
        // Stopped right after the build; otherwise the window would remain open until the end of
        // the iteration.
        window.stop();
        locks += world.platform().locksCreated() - locksBefore;
        allocations += window.allocations();
        bytes += window.allocatedBytes();
        vrl_free(text);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["allocs"] = static_cast<double>(allocations) / n;
    state.counters["alloc_bytes"] = static_cast<double>(bytes) / n;
    state.counters["locks"] = static_cast<double>(locks) / n;
}

void Allocations_QueuedEvent(benchmark::State& state) {
    World world;
    vrlSession* s = world.openSettledSession();
    if (s == nullptr) {
        state.SkipWithError("no session");
        return;
    }
    uint64_t allocations = 0;
    uint64_t bytes = 0;
    size_t locks = 0;
    int events = 0;
    for (auto _ : state) {
        const size_t locksBefore = world.platform().locksCreated();
        // The reverse of Allocations_Heartbeat: here the window covers the queueing and leaves out
        // the heartbeat.
        vrl_bench::AllocationWindow window;
        events += world.queueEvents(s);
        window.stop();
        locks += world.platform().locksCreated() - locksBefore;
        allocations += window.allocations();
        bytes += window.allocatedBytes();
        // Empties the queue again so that events do not pile up over the iterations. It runs after
        // the figures are taken.
        vrl_free(s->protocol->buildHeartbeat(s));
    }
    // The divisor is the number of events, not of iterations: 6000 allocations for 1000 events
    // give 6. The fallback of 1 avoids dividing by zero when nothing was queued.
    const double n = events > 0 ? static_cast<double>(events) : 1.0;
    state.counters["allocs"] = static_cast<double>(allocations) / n;
    state.counters["alloc_bytes"] = static_cast<double>(bytes) / n;
    state.counters["locks"] = static_cast<double>(locks) / n;
}

}  // namespace

// The names are the keys by which the table in bench/main.cpp looks up its results, so a renamed
// benchmark shows up there as a dash. Manual timing also adds "/manual_time" to the name, which
// the lookup allows for.
BENCHMARK(Heartbeat_libvrl)->Name("Heartbeat/libvrl")->UseManualTime();
BENCHMARK(Heartbeat_RapidJSON)->Name("Heartbeat/RapidJSON");
BENCHMARK(Heartbeat_nlohmann)->Name("Heartbeat/nlohmann");
BENCHMARK(Writer_libvrl)->Name("Writer/libvrl");
BENCHMARK(Writer_RapidJSON)->Name("Writer/RapidJSON");
BENCHMARK(Writer_nlohmann)->Name("Writer/nlohmann");
BENCHMARK(ParseReply_libvrl)->Name("ParseReply/libvrl");
BENCHMARK(ParseReply_RapidJSON)->Name("ParseReply/RapidJSON");
BENCHMARK(ParseReply_nlohmann)->Name("ParseReply/nlohmann");
BENCHMARK(ParseReplyShared_libvrl)->Name("ParseReplyShared/libvrl");
BENCHMARK(Parse2048_libvrl)->Name("Parse2048/libvrl");
BENCHMARK(Parse2048_RapidJSON)->Name("Parse2048/RapidJSON");
BENCHMARK(Parse2048_nlohmann)->Name("Parse2048/nlohmann");
// The fixed count becomes part of the reported name as "/iterations:200", and the table searches
// for exactly that suffix. Change both together.
BENCHMARK(Allocations_Heartbeat)->Name("Allocations/Heartbeat")->Iterations(200);
BENCHMARK(Allocations_QueuedEvent)->Name("Allocations/QueuedEvent")->Iterations(200);
