// SPDX-License-Identifier: Apache-2.0
// The checked reads of messages, tags, caps, URIs and queries.
#include "proxies/gstreamer/gst_facts.h"

#include <arpa/inet.h>
#include <gst/tag/tag.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace vrl::gst {
namespace {

// At most this much of a message text and of its debug text is kept.
constexpr std::size_t kMessageBytes = 1024;
constexpr std::size_t kDebugBytes = 2048;
// A host name has at most 253 characters; a language code (a BCP 47 tag) 35.
constexpr std::size_t kHostBytes = 253;
constexpr std::size_t kLanguageBytes = 35;

// Calls visit with each object of an iterator until it returns true. A resync
// starts over (visit may see an object twice).
template <typename Visit>
void forEachObject(GstIterator* iterator, Visit visit) {
    // Callers pass a freshly made iterator and give it up here: it is freed before return however
    // the walk ends, so a caller must neither reuse nor free it.
    if (iterator == nullptr) {
        return;
    }
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(iterator, &item)) {
            case GST_ITERATOR_OK:
                // The object is borrowed from item, and the g_value_reset that follows drops that
                // reference. A visitor that wants to keep the object must take its own.
                done = visit(static_cast<GstObject*>(g_value_get_object(&item)));
                g_value_reset(&item);
                break;
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(iterator);
                break;
            case GST_ITERATOR_DONE:
            case GST_ITERATOR_ERROR:
            default:
                // An iterator error ends the walk just like a normal end. The caller keeps
                // whatever its visitor had found by then and isn't told the difference.
                done = true;
                break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(iterator);
}

// The kind of a pad's current caps.
StreamKind kindOfPad(GstPad* pad) {
    // A pad has current caps only once they have been negotiated, so a pad asked too early is
    // Unknown. The returned caps are a reference of our own, released below.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) {
        return StreamKind::Unknown;
    }
    const StreamKind kind = kindOfCaps(caps);
    gst_caps_unref(caps);
    return kind;
}

StreamKind kindOfPads(GstIterator* pads) {
    StreamKind kind = StreamKind::Unknown;
    forEachObject(pads, [&kind](GstObject* pad) {
        // Each visit overwrites kind and the walk stops at the first known one, so a resync that
        // visits a pad again can't spoil the result.
        kind = kindOfPad(GST_PAD_CAST(pad));
        return kind != StreamKind::Unknown;
    });
    return kind;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A name or address of a host: letters, digits and ".-_:%" (IPv6 and its zone).
bool plainHost(const std::string& host) {
    // The empty host is refused here because the loop below would otherwise accept it.
    if (host.empty() || host.size() > kHostBytes) {
        return false;
    }
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':' ||
                        c == '%';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A language code: letters, digits, '-' and '_'.
bool plainCode(const std::string& code) {
    if (code.empty() || code.size() > kLanguageBytes) {
        return false;
    }
    for (const char c : code) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Takes ownership of a GLib-allocated string: copies it, then frees the original. Null becomes ""
// and g_free accepts it, so callers need no check of their own.
std::string takeString(gchar* text) {
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

// A readable string property of the object's class.
std::string stringProperty(GObject* object, const char* name) {
    // The property is checked before it is read: g_object_get on an unknown name only warns and
    // leaves value unset, and a property of another type would write something that isn't a gchar*
    // into it.
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    if (property == nullptr || property->value_type != G_TYPE_STRING ||
        (property->flags & G_PARAM_READABLE) == 0) {
        return {};
    }
    gchar* value = nullptr;
    g_object_get(object, name, &value, nullptr);
    return takeString(value);
}

}  // namespace

// Judges by the media type of the first structure alone: caps listing "audio/x-raw" and then
// "video/x-raw" are Audio. ANY and EMPTY caps have no structure to read, so they are turned away
// first.
StreamKind kindOfCaps(const GstCaps* caps) {
    if (caps == nullptr || gst_caps_is_any(caps) || gst_caps_is_empty(caps)) {
        return StreamKind::Unknown;
    }
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const char* name = structure != nullptr ? gst_structure_get_name(structure) : nullptr;
    if (name == nullptr) {
        return StreamKind::Unknown;
    }
    if (startsWith(name, "audio/")) {
        return StreamKind::Audio;
    }
    if (startsWith(name, "video/") || startsWith(name, "image/")) {
        return StreamKind::Video;
    }
    // The "application/" types are compared whole, since that prefix is shared by formats that
    // have nothing to do with subtitles.
    if (startsWith(name, "text/") || startsWith(name, "subtitle/") ||
        startsWith(name, "subpicture/") || startsWith(name, "closedcaption/") ||
        std::strcmp(name, "application/x-ssa") == 0 ||
        std::strcmp(name, "application/x-ass") == 0 ||
        std::strcmp(name, "application/x-subtitle-vtt") == 0 ||
        std::strcmp(name, "application/ttml+xml") == 0) {
        return StreamKind::Subtitle;
    }
    return StreamKind::Unknown;
}

// What an element consumes decides before what it produces. With "application/x-rtp" on its sink
// pad and "audio/mpeg" on its source pad, the first pass gives Unknown and the second gives Audio.
// An element without sink pads is also judged by its source pads.
StreamKind kindOfObject(GstObject* object) {
    if (object == nullptr || !GST_IS_ELEMENT(object)) {
        return StreamKind::Unknown;
    }
    GstElement* element = GST_ELEMENT_CAST(object);
    const StreamKind kind = kindOfPads(gst_element_iterate_sink_pads(element));
    return kind != StreamKind::Unknown ? kind : kindOfPads(gst_element_iterate_src_pads(element));
}

// Reads an integer whatever its width or sign, because the typed GstStructure getters each accept
// a single type. A missing field, or one of another type such as a string or a double, gives
// nullopt rather than 0.
std::optional<int64_t> integerField(const GstStructure* structure, const char* name) {
    const GValue* value = structure != nullptr ? gst_structure_get_value(structure, name) : nullptr;
    if (value == nullptr) {
        return std::nullopt;
    }
    const GType type = G_VALUE_TYPE(value);
    if (type == G_TYPE_INT) {
        return g_value_get_int(value);
    }
    if (type == G_TYPE_UINT) {
        return static_cast<int64_t>(g_value_get_uint(value));
    }
    if (type == G_TYPE_LONG) {
        return static_cast<int64_t>(g_value_get_long(value));
    }
    if (type == G_TYPE_ULONG) {
        const unsigned long v = g_value_get_ulong(value);
        // Where unsigned long has 32 bits, the cast turns the bound into 4294967295, which no
        // value exceeds, so each one passes. With 64 bits it stops values that would turn negative
        // in int64_t.
        if (v > static_cast<unsigned long>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<int64_t>(v);
    }
    if (type == G_TYPE_INT64) {
        return static_cast<int64_t>(g_value_get_int64(value));
    }
    if (type == G_TYPE_UINT64) {
        const guint64 v = g_value_get_uint64(value);
        // 9223372036854775808 and above don't fit int64_t and would come out negative, so they
        // count as unknown.
        if (v > static_cast<guint64>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<int64_t>(v);
    }
    return std::nullopt;
}

// Rounds to the nearest kbps, halves up: 1499 gives 1, 1500 gives 2. Anything under 500, negatives
// included, would round to 0 or less and is reported as unknown, so a result is at least 1.
std::optional<int32_t> kbpsOf(int64_t bitsPerSecond) {
    if (bitsPerSecond < 500) {
        return std::nullopt;
    }
    // Rounding by the remainder avoids adding 500 to the input first, which could overflow near
    // the int64_t maximum.
    const int64_t kbps = bitsPerSecond / 1000 + (bitsPerSecond % 1000 >= 500 ? 1 : 0);
    if (kbps > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(kbps);
}

std::optional<AdaptiveStatistics> adaptiveStatistics(GstMessage* message) {
    if (message == nullptr || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT ||
        !gst_message_has_name(message, "adaptive-streaming-statistics")) {
        return std::nullopt;
    }
    // The structure still belongs to the message, and so does the uri string read from it. That is
    // why the uri is copied into statistics and nothing is freed here.
    const GstStructure* structure = gst_message_get_structure(message);
    AdaptiveStatistics statistics;
    if (const std::optional<int64_t> bitrate = integerField(structure, "bitrate")) {
        statistics.variantKbps = kbpsOf(*bitrate);
    }
    // A fragment has a size; the manifest and the variant playlists have none.
    if (gst_structure_has_field(structure, "fragment-size")) {
        if (const char* uri = gst_structure_get_string(structure, "uri")) {
            statistics.fragmentUri = uri;
        }
    }
    // Either fact alone is worth returning; a message that yields neither is treated like one of
    // another kind.
    if (!statistics.variantKbps && statistics.fragmentUri.empty()) {
        return std::nullopt;
    }
    return statistics;
}

std::optional<int32_t> tagBitrateKbps(const GstTagList* tags) {
    if (tags == nullptr) {
        return std::nullopt;
    }
    // The nominal rate wins over the current one: 128000 nominal and 131072 current give 128. A
    // nominal rate that is absent or 0 lets the second tag be tried.
    for (const char* tag : {GST_TAG_NOMINAL_BITRATE, GST_TAG_BITRATE}) {
        guint bitrate = 0;
        if (gst_tag_list_get_uint(tags, tag, &bitrate) && bitrate > 0) {
            return kbpsOf(static_cast<int64_t>(bitrate));
        }
    }
    return std::nullopt;
}

std::string tagLanguage(const GstTagList* tags) {
    gchar* raw = nullptr;
    if (tags == nullptr || !gst_tag_list_get_string(tags, GST_TAG_LANGUAGE_CODE, &raw)) {
        return {};
    }
    std::string code = takeString(raw);
    if (!plainCode(code)) {
        return {};
    }
    // Undetermined, and no linguistic content, name no language.
    if (g_ascii_strcasecmp(code.c_str(), "und") == 0 ||
        g_ascii_strcasecmp(code.c_str(), "zxx") == 0) {
        return {};
    }
    // Three-letter codes become two-letter ones where such a form exists, so "deu" and "ger" both
    // give "de". Other codes are returned as the tag had them.
    if (const gchar* shortCode = gst_tag_get_language_code_iso_639_1(code.c_str())) {
        return shortCode;
    }
    return code;
}

std::string hostOfUri(const char* uri) {
    if (uri == nullptr || uri[0] == '\0') {
        return {};
    }
    GstUri* parsed = gst_uri_from_string(uri);
    if (parsed == nullptr) {
        return {};
    }
    const gchar* host = gst_uri_get_host(parsed);
    // The host string belongs to the parsed URI, so it must be copied before the unref.
    std::string out = host != nullptr ? host : "";
    gst_uri_unref(parsed);
    // The brackets around an IPv6 literal are URI syntax, not part of the address, and inet_pton
    // in isAddressLiteral would refuse them. The size test comes first because front() and back()
    // need a non-empty string.
    if (out.size() >= 2 && out.front() == '[' && out.back() == ']') {
        out = out.substr(1, out.size() - 2);
    }
    return plainHost(out) ? out : std::string();
}

bool isAddressLiteral(const std::string& host) {
    // Sized for an IPv6 address, the larger of the two, so it holds either result. The bytes are
    // discarded; only whether the text parses matters.
    unsigned char buffer[sizeof(in6_addr)];
    if (inet_pton(AF_INET, host.c_str(), buffer) == 1) {
        return true;
    }
    const std::string address = host.substr(0, host.find('%'));  // without an IPv6 zone
    return inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

ProblemText problemText(GstMessage* message) {
    ProblemText text;
    if (message == nullptr) {
        return text;
    }
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, &debug);
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        gst_message_parse_warning(message, &error, &debug);
    } else {
        return text;
    }
    if (error != nullptr) {
        if (error->message != nullptr) {
            text.message = cutText(error->message, kMessageBytes);
        }
        g_error_free(error);
    }
    // The parse calls hand over copies of both error and debug. takeString frees the debug text
    // and turns a null one into "".
    text.debug = cutText(takeString(debug), kDebugBytes);
    return text;
}

// Position 0 is a valid answer, the start of the stream, whereas queryDurationNs treats 0 as
// unknown.
std::optional<int64_t> queryPositionNs(GstElement* pipeline) {
    gint64 position = -1;
    if (pipeline == nullptr || !gst_element_query_position(pipeline, GST_FORMAT_TIME, &position) ||
        position < 0) {
        return std::nullopt;
    }
    return position;
}

std::optional<int64_t> queryDurationNs(GstElement* pipeline) {
    gint64 duration = -1;
    if (pipeline == nullptr || !gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration) ||
        duration <= 0) {
        return std::nullopt;
    }
    return duration;
}

std::optional<int64_t> queryBufferedEndNs(GstElement* pipeline, std::optional<int64_t> durationNs) {
    if (pipeline == nullptr) {
        return std::nullopt;
    }
    // In time where an element can say it; else in percent of the stream (a
    // download buffer, a local file), with the duration to make it a time.
    std::optional<int64_t> end;
    for (const GstFormat asked : {GST_FORMAT_TIME, GST_FORMAT_PERCENT}) {
        if (end || (asked == GST_FORMAT_PERCENT && !durationNs)) {
            break;
        }
        // The format is fixed when a query is made, so each attempt needs a new one, released at
        // the end of its pass whether or not it was answered.
        GstQuery* query = gst_query_new_buffering(asked);
        if (gst_element_query(pipeline, query)) {
            GstFormat format = GST_FORMAT_UNDEFINED;
            gint64 start = -1;
            gint64 stop = -1;
            gint64 estimatedTotal = -1;
            gst_query_parse_buffering_range(query, &format, &start, &stop, &estimatedTotal);
            if (format == GST_FORMAT_TIME && stop >= 0) {
                end = stop;
            } else if (format == GST_FORMAT_PERCENT && stop >= 0 &&
                       stop <= GST_FORMAT_PERCENT_MAX) {
                // GST_FORMAT_PERCENT_MAX stands for 100 percent and is 1000000. With a duration of
                // 200000000000 ns and a stop of 250000, the end is 50000000000 ns. The product is
                // taken in double because in int64_t it would overflow for streams longer than
                // about two and a half hours.
                end = static_cast<int64_t>(static_cast<double>(*durationNs) *
                                           static_cast<double>(stop) / GST_FORMAT_PERCENT_MAX);
            }
        }
        gst_query_unref(query);
    }
    return end;
}

std::string pipelineUri(GstElement* pipeline) {
    if (pipeline == nullptr) {
        return {};
    }
    std::string uri;
    GstQuery* query = gst_query_new_uri();
    if (gst_element_query(pipeline, query)) {
        gchar* redirect = nullptr;
        gst_query_parse_uri_redirection(query, &redirect);
        gchar* own = nullptr;
        gst_query_parse_uri(query, &own);
        // A redirect target is preferred to the element's own URI, since that is where the data
        // really comes from. Both strings are copies and are freed after this one is taken.
        uri = redirect != nullptr ? redirect : (own != nullptr ? own : "");
        g_free(redirect);
        g_free(own);
    }
    gst_query_unref(query);
    // On a playbin "current-uri" names what is playing while "uri" may already name what comes
    // next, hence the order. A pipeline lacking a property gives "" and the loop moves on.
    for (const char* property : {"current-uri", "uri"}) {
        if (!uri.empty()) {
            break;
        }
        uri = stringProperty(G_OBJECT(pipeline), property);
    }
    return uri;
}

// Returns a new reference that the caller must release, or null. Sinks are recognised by their
// negotiated caps, so a video sink isn't found before it has them.
GstElement* findVideoSink(GstElement* pipeline) {
    if (pipeline == nullptr) {
        return nullptr;
    }
    if (!GST_IS_BIN(pipeline)) {
        return kindOfObject(GST_OBJECT_CAST(pipeline)) == StreamKind::Video
                   ? GST_ELEMENT_CAST(gst_object_ref(pipeline))
                   : nullptr;
    }
    GstElement* found = nullptr;
    forEachObject(gst_bin_iterate_sinks(GST_BIN_CAST(pipeline)), [&found](GstObject* child) {
        // The nested call's reference passes straight up through found. The walk stops at the
        // first hit, so no earlier reference is overwritten and lost.
        found = findVideoSink(GST_ELEMENT_CAST(child));
        return found != nullptr;
    });
    return found;
}

std::optional<int32_t> sinkFrameRate(GstElement* sink) {
    GstPad* pad = sink != nullptr ? gst_element_get_static_pad(sink, "sink") : nullptr;
    if (pad == nullptr) {
        return std::nullopt;
    }
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // Released before the caps are tested, so the early return below leaks nothing.
    gst_object_unref(pad);
    if (caps == nullptr) {
        return std::nullopt;
    }
    std::optional<int32_t> fps;
    const GstStructure* structure =
        gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    // A variable rate (0/1) gives its maximum where the caps say it.
    for (const char* field : {"framerate", "max-framerate"}) {
        gint numerator = 0;
        gint denominator = 0;
        if (!fps && structure != nullptr &&
            gst_structure_get_fraction(structure, field, &numerator, &denominator) &&
            numerator > 0 && denominator > 0) {
            // 30000/1001 is 29.97 and gives 30. A rate of 1/4 rounds to 0, falls outside the
            // range, and leaves the next field to be tried.
            const double rate = std::round(static_cast<double>(numerator) / denominator);
            if (rate >= 1.0 && rate <= 1000.0) {
                fps = static_cast<int32_t>(rate);
            }
        }
    }
    gst_caps_unref(caps);
    return fps;
}

std::optional<uint64_t> sinkRenderedFrames(GstElement* sink) {
    if (sink == nullptr) {
        return std::nullopt;
    }
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "stats");
    if (property == nullptr || property->value_type != GST_TYPE_STRUCTURE ||
        (property->flags & G_PARAM_READABLE) == 0) {
        return std::nullopt;
    }
    GstStructure* stats = nullptr;
    // Yields a copy of the structure, which must be freed here. The type check above ensures that
    // what is written really is a GstStructure pointer.
    g_object_get(sink, "stats", &stats, nullptr);
    if (stats == nullptr) {
        return std::nullopt;
    }
    guint64 rendered = 0;
    const bool known = gst_structure_get_uint64(stats, "rendered", &rendered);
    gst_structure_free(stats);
    return known ? std::optional<uint64_t>(rendered) : std::nullopt;
}

std::string cutText(std::string text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    std::size_t end = maxBytes;
    // Back over continuation bytes (10xxxxxx) to the start of the cut sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

}  // namespace vrl::gst
