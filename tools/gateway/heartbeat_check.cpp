// SPDX-License-Identifier: Apache-2.0
// The heartbeat checks of the development gateway: member tables for the heartbeat,
// its "pm" object, its "hbinfos" records and each event type, checked by one walker,
// and the per-session ordering of heartbeat and event sequence numbers.
#include "tools/gateway/heartbeat_check.h"

#include <cstddef>
#include <initializer_list>

namespace Velmora::gateway {
namespace {

// The JSON types a member table can ask for; hasKind tests a value against one and kindName words
// it for messages. Integer and Number overlap: a member declared Number, such as "sst", accepts 5
// as well as 5.5, while an Integer member rejects 5.5. A JSON null matches no kind, so an optional
// member has to be left out rather than sent as null.
enum class Kind { String, Integer, Number, Bool, Object, Array };

// One member of a wire object: its key, its JSON type, and whether it must be there.
struct Member {
    const char* key;
    Kind kind;
    bool required;
};

// These spell out the third field of a Member row. A required member is reported when it is
// absent; an optional one is checked only when it is there.
constexpr bool kRequired = true;
constexpr bool kOptional = false;

// The heartbeat as the client writes it. "cts" is not listed: its presence is a
// problem of its own.
const std::initializer_list<Member> kHeartbeatMembers = {
    {"pver", Kind::String, kRequired},   {"t", Kind::String, kRequired},
    {"cid", Kind::String, kRequired},    {"clid", Kind::String, kRequired},
    {"iid", Kind::Integer, kRequired},   {"sid", Kind::Integer, kRequired},
    {"st", Kind::Integer, kRequired},    {"seq", Kind::Integer, kRequired},
    {"sf", Kind::Integer, kRequired},    {"clv", Kind::String, kRequired},
    {"evs", Kind::Array, kOptional},     {"tags", Kind::Object, kOptional},
    {"vid", Kind::String, kOptional},    {"fw", Kind::String, kOptional},
    {"fwv", Kind::String, kOptional},    {"pt", Kind::String, kRequired},
    {"pm", Kind::Object, kRequired},     {"lg", Kind::Array, kOptional},
    {"an", Kind::String, kOptional},     {"rs", Kind::String, kOptional},
    {"cdn", Kind::String, kOptional},    {"ps", Kind::Integer, kOptional},
    {"pj", Kind::Bool, kOptional},       {"cl", Kind::Integer, kOptional},
    {"pn", Kind::String, kOptional},     {"br", Kind::Integer, kOptional},
    {"avgbr", Kind::Integer, kOptional}, {"efps", Kind::Integer, kOptional},
    {"afps", Kind::Integer, kOptional},  {"url", Kind::String, kOptional},
    {"lv", Kind::Bool, kOptional},       {"hbinfos", Kind::Array, kOptional},
    {"sst", Kind::Number, kRequired},    {"caps", Kind::Integer, kRequired},
    {"ct", Kind::String, kRequired},     {"sdk", Kind::Bool, kRequired},
    {"pht", Kind::Integer, kOptional},   {"bl", Kind::Integer, kOptional},
    {"ad", Kind::Bool, kRequired},       {"le", Kind::String, kOptional},
    {"csi", Kind::String, kOptional},    {"dfcnt", Kind::Integer, kOptional},
    {"cal", Kind::String, kOptional},    {"sl", Kind::String, kOptional},
    {"al", Kind::String, kOptional},
};

// The platform metadata object "pm".
const std::initializer_list<Member> kPlatformMembers = {
    {"sch", Kind::String, kRequired},  {"dvb", Kind::String, kOptional},
    {"dvma", Kind::String, kOptional}, {"dvm", Kind::String, kOptional},
    {"dvt", Kind::String, kOptional},  {"dvv", Kind::String, kOptional},
    {"fw", Kind::String, kOptional},   {"fwv", Kind::String, kOptional},
    {"os", Kind::String, kOptional},   {"osv", Kind::String, kOptional},
    {"sw", Kind::Integer, kOptional},  {"sh", Kind::Integer, kOptional},
    {"scf", Kind::Number, kOptional},
};

// One pending-heartbeat record in "hbinfos".
const std::initializer_list<Member> kHbInfoMembers = {
    {"seq", Kind::Integer, kRequired},
    {"err", Kind::String, kOptional},  // absent once a reply without "err" acknowledged it
    {"rtt", Kind::Integer, kRequired},
};

// The members every event starts with.
const std::initializer_list<Member> kEventHeader = {
    {"t", Kind::String, kRequired},    {"st", Kind::Integer, kRequired},
    {"seq", Kind::Integer, kRequired}, {"pht", Kind::Integer, kOptional},
    {"bl", Kind::Integer, kOptional},
};

// The members each event type adds to the header.
struct EventType {
    const char* type;
    // Checked together with kEventHeader. An empty list means that the event may carry the header
    // members and nothing else.
    std::initializer_list<Member> members;
};

// A new event type needs a row here: without one, isKnownEventType returns false and checkEvent
// reports the type as unknown. Rules that a row cannot express, such as "old" or "new" having to
// be present, are in checkEvent.
const std::initializer_list<EventType> kEventTypes = {
    {"TlmStateChangeEvent", {{"old", Kind::Object, kOptional}, {"new", Kind::Object, kOptional}}},
    {"TlmErrorEvent", {{"ft", Kind::Bool, kRequired}, {"err", Kind::String, kRequired}}},
    {"TlmCustomEvent", {{"name", Kind::String, kRequired}, {"attr", Kind::Object, kOptional}}},
    {"TlmSessionEndEvent", {}},
    {"TlmSeekEvent", {{"act", Kind::String, kOptional}, {"skto", Kind::Integer, kOptional}}},
    {"TlmDataSamplesEvent", {{"ss", Kind::String, kOptional}}},
};

// There is no default label, so a compiler that warns about unhandled enumerators can point here
// when Kind grows.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::String:
            return "string";
        case Kind::Integer:
            return "integer";
        case Kind::Number:
            return "number";
        case Kind::Bool:
            return "bool";
        case Kind::Object:
            return "object";
        case Kind::Array:
            return "array";
    }
    return "?";
}

// Uses the same words as kindName, so both halves of a "should be ..., got ..." message compare
// directly. The integer test has to come before is_number(), which is also true for integers; the
// other way round, 5 would be reported as "number".
const char* valueTypeName(const Json& v) {
    if (v.is_string())
        return "string";
    if (v.is_number_integer())
        return "integer";
    if (v.is_number())
        return "number";
    if (v.is_boolean())
        return "bool";
    if (v.is_object())
        return "object";
    if (v.is_array())
        return "array";
    if (v.is_null())
        return "null";
    // What is left is a binary value, which JSON text cannot produce, or a value the library marks
    // as discarded after a failed parse.
    return "binary";
}

bool hasKind(const Json& v, Kind kind) {
    switch (kind) {
        case Kind::String:
            return v.is_string();
        case Kind::Integer:
            // True for signed and unsigned whole numbers alike. The parser stores 5.0 as a
            // floating-point value, so it fails here although it equals 5.
            return v.is_number_integer();
        case Kind::Number:
            return v.is_number();
        case Kind::Bool:
            return v.is_boolean();
        case Kind::Object:
            return v.is_object();
        case Kind::Array:
            return v.is_array();
    }
    return false;
}

std::string quoted(const std::string& key) {
    return "\"" + key + "\"";
}

// A linear scan over one or two tables. The key is a std::string, so == compares the characters
// and not the pointers held in the rows.
bool listed(const std::string& key, std::initializer_list<Member> a,
            std::initializer_list<Member> b = {}) {
    for (const auto* table : {&a, &b}) {
        for (const Member& m : *table) {
            if (key == m.key)
                return true;
        }
    }
    return false;
}

// Checks the members of object `obj` (named `path` in messages, "" for the heartbeat
// itself) against `members` and `more`; with `closed`, members outside both are
// reported unless they are in `skip`.
void checkMembers(const Json& obj, const std::string& path, std::initializer_list<Member> members,
                  std::initializer_list<Member> more, std::initializer_list<const char*> skip,
                  bool closed, std::vector<std::string>& problems) {
    // The first pass goes by the tables, so missing and mistyped members are reported in table
    // order. Callers make sure that `obj` is an object; on anything else find() returns end() and
    // each required member would count as missing.
    for (const auto* table : {&members, &more}) {
        for (const Member& m : *table) {
            // With the path "\"pm\"." and the key "sch" this gives "pm"."sch", both parts in
            // quotes.
            const std::string name = path + quoted(m.key);
            auto it = obj.find(m.key);
            if (it == obj.end()) {
                if (m.required)
                    problems.push_back("missing member " + name);
            } else if (!hasKind(*it, m.kind)) {
                problems.push_back("member " + name + " should be " + kindName(m.kind) + ", got " +
                                   valueTypeName(*it));
            }
        }
    }
    // The second pass makes sense only when the tables describe the whole object. checkEvent turns
    // it off for an event whose type it cannot tell, because the extra members may belong to that
    // type.
    if (!closed)
        return;
    // This pass goes by the document. ordered_json keeps insertion order, so unexpected members
    // are reported in the order they were sent.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool skipped = false;
        for (const char* s : skip)
            skipped = skipped || it.key() == s;
        // Skipped keys are left to the caller, which reports them in its own words; otherwise one
        // member would give two lines.
        if (!skipped && !listed(it.key(), members, more)) {
            problems.push_back("unexpected member " + path + quoted(it.key()));
        }
    }
}

// Exact, case-sensitive lookup. The result points into the static table and stays valid for the
// life of the program, which is why the loop has to bind each row by reference: the address of a
// copy would dangle.
const EventType* findEventType(const std::string& type) {
    for (const EventType& e : kEventTypes) {
        if (type == e.type)
            return &e;
    }
    return nullptr;
}

// Checks one element of "evs" in three steps: it must be an object, its "t" picks the member
// table, and two event types then get rules of their own. A problem in one event does not stop the
// caller from checking the next.
void checkEvent(const Json& ev, std::size_t index, std::vector<std::string>& problems) {
    // Ends in a dot so that a member name can follow it directly. Messages about the event itself
    // cut that last character: "evs"[2]. becomes "evs"[2].
    const std::string path = "\"evs\"[" + std::to_string(index) + "].";
    if (!ev.is_object()) {
        problems.push_back("member " + path.substr(0, path.size() - 1) + " should be object, got " +
                           valueTypeName(ev));
        return;
    }
    auto t = ev.find("t");
    const EventType* type = nullptr;
    // A missing or mistyped "t" gets no message here; `type` stays null and the header check below
    // reports it, once.
    if (t != ev.end() && t->is_string()) {
        type = findEventType(t->get<std::string>());
        if (type == nullptr) {
            problems.push_back("unknown event type " + quoted(t->get<std::string>()) + " in " +
                               path.substr(0, path.size() - 1));
        }
    }
    if (type == nullptr) {
        // Unknown or unnamed: only the header can be checked.
        checkMembers(ev, path, kEventHeader, {}, {}, false, problems);
        return;
    }
    checkMembers(ev, path, kEventHeader, type->members, {}, true, problems);
    // Copied into a std::string so that the comparisons below look at the text; == on two char
    // pointers would compare addresses.
    const std::string name = type->type;
    // Only presence counts here; the call above has already checked that "old" and "new" are
    // objects. Either one alone is enough.
    if (name == "TlmStateChangeEvent" && !ev.contains("old") && !ev.contains("new")) {
        problems.push_back("state change " + path.substr(0, path.size() - 1) +
                           " has neither \"old\" nor \"new\"");
    }
    if (name == "TlmSeekEvent") {
        auto act = ev.find("act");
        // "act" is optional, and a mistyped one has been reported by checkMembers. The type test
        // also has to precede get_ref, which throws when the value is not a string.
        if (act != ev.end() && act->is_string()) {
            const auto& a = act->get_ref<const std::string&>();
            if (a != "pss" && a != "pse" && a != "bd" && a != "bu") {
                problems.push_back("member " + path + "\"act\" is " + quoted(a) +
                                   ", not one of \"pss\", \"pse\", \"bd\", \"bu\"");
            }
        }
    }
}

}  // namespace

// Callers have to test for nullptr before making a string of the result, as playerStateText does.
const char* playerStateName(int64_t code) {
    switch (code) {
        case 1:
            return "STOPPED";
        case 3:
            return "PLAYING";
        case 6:
            return "BUFFERING";
        case 12:
            return "PAUSED";
        case 98:
            return "NOTMONITORED";
        case 100:
            return "UNKNOWN";
        default:
            return nullptr;
    }
}

// 3 gives "PLAYING", while a code without a name, such as 7, gives "STATE(7)", so the number is
// not lost.
std::string playerStateText(int64_t code) {
    const char* name = playerStateName(code);
    return name != nullptr ? std::string(name) : "STATE(" + std::to_string(code) + ")";
}

// Asks the same table as checkEvent, so the two agree on which types exist.
bool isKnownEventType(const std::string& type) {
    return findEventType(type) != nullptr;
}

// Runs the walker over the top level first and then looks inside the nested members. Each nested
// check runs only if its member has the right type, because the walker has already reported a
// wrong one. Lines are appended to `problems`; what it held before stays.
void checkHeartbeatShape(const Json& hb, std::vector<std::string>& problems) {
    if (!hb.is_object()) {
        problems.push_back(std::string("heartbeat should be an object, got ") + valueTypeName(hb));
        return;
    }
    // "cts" is in the skip list so that it gives the one line below and not an "unexpected member"
    // line as well.
    checkMembers(hb, "", kHeartbeatMembers, {}, {"cts"}, true, problems);
    if (hb.contains("cts"))
        problems.push_back("\"cts\" present");

    auto t = hb.find("t");
    if (t != hb.end() && t->is_string() && t->get_ref<const std::string&>() != "TlmSessionHb") {
        problems.push_back("member \"t\" is " + quoted(t->get<std::string>()) +
                           ", not \"TlmSessionHb\"");
    }
    auto pm = hb.find("pm");
    if (pm != hb.end() && pm->is_object()) {
        checkMembers(*pm, "\"pm\".", kPlatformMembers, {}, {}, true, problems);
    }
    auto lg = hb.find("lg");
    if (lg != hb.end() && lg->is_array()) {
        // The tables describe members, not array elements, so these are checked by hand. Unlike
        // "hbinfos" and "evs", an empty "lg" is accepted.
        for (std::size_t i = 0; i < lg->size(); ++i) {
            if (!(*lg)[i].is_string()) {
                problems.push_back("member \"lg\"[" + std::to_string(i) +
                                   "] should be string, got " + valueTypeName((*lg)[i]));
            }
        }
    }
    auto infos = hb.find("hbinfos");
    if (infos != hb.end() && infos->is_array()) {
        // The member is optional, so having no records is expressed by leaving it out; an empty
        // array is a problem of its own.
        if (infos->empty())
            problems.push_back("member \"hbinfos\" is an empty array");
        for (std::size_t i = 0; i < infos->size(); ++i) {
            const Json& rec = (*infos)[i];
            // Kept without the trailing dot, which is added only when the path is passed to
            // checkMembers.
            const std::string path = "\"hbinfos\"[" + std::to_string(i) + "]";
            if (!rec.is_object()) {
                problems.push_back("member " + path + " should be object, got " +
                                   valueTypeName(rec));
                // Goes on to the next record, so one bad element does not hide problems in the
                // rest.
                continue;
            }
            checkMembers(rec, path + ".", kHbInfoMembers, {}, {}, true, problems);
        }
    }
    auto evs = hb.find("evs");
    if (evs != hb.end() && evs->is_array()) {
        if (evs->empty())
            problems.push_back("member \"evs\" is an empty array");
        for (std::size_t i = 0; i < evs->size(); ++i)
            checkEvent((*evs)[i], i, problems);
    }
}

// Compares first and stores afterwards, for the heartbeat and then for each event in array order.
// A value that is missing or not an integer leaves the stored number as it was, so the next good
// one is compared with the last good one.
void SessionSequence::check(const Json& hb, std::vector<std::string>& problems) {
    if (!hb.is_object())
        return;
    auto seq = hb.find("seq");
    if (seq != hb.end() && seq->is_number_integer()) {
        const int64_t n = seq->get<int64_t>();
        // Empty until the first numbered heartbeat, which therefore may start at any value.
        if (lastSeq_) {
            const int64_t last = *lastSeq_;
            // With 5 as the last number, 6 passes silently, 5 repeats, 3 goes backwards, and 9
            // skips 9 - 5 - 1 = 3.
            if (n == last) {
                problems.push_back("seq " + std::to_string(n) + " repeats");
            } else if (n < last) {
                problems.push_back("seq " + std::to_string(n) + " goes backwards (last was " +
                                   std::to_string(last) + ")");
            } else if (n != last + 1) {
                problems.push_back("seq " + std::to_string(n) + " skips " +
                                   std::to_string(n - last - 1) + " (last was " +
                                   std::to_string(last) + ")");
            }
        }
        // Stored even after a problem, so that one gap is reported once: after a jump from 5 to 9,
        // the next number expected is 10 and not 6.
        lastSeq_ = n;
    }
    auto evs = hb.find("evs");
    if (evs == hb.end() || !evs->is_array())
        return;
    for (const Json& ev : *evs) {
        if (!ev.is_object())
            continue;
        auto es = ev.find("seq");
        if (es == ev.end() || !es->is_number_integer())
            continue;
        const int64_t n = es->get<int64_t>();
        // Carried over between heartbeats, so the first event here is compared with the last
        // numbered event of an earlier heartbeat.
        if (lastEventSeq_) {
            const int64_t last = *lastEventSeq_;
            // Unlike the heartbeat number, an event number may jump ahead: 9 after 5 is accepted,
            // while 5 or 3 after 5 is reported.
            if (n == last) {
                problems.push_back("event seq " + std::to_string(n) + " repeats");
            } else if (n < last) {
                problems.push_back("event seq " + std::to_string(n) + " goes backwards (last was " +
                                   std::to_string(last) + ")");
            }
        }
        lastEventSeq_ = n;
    }
}

}  // namespace Velmora::gateway
