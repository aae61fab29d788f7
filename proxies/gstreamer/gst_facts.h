// SPDX-License-Identifier: Apache-2.0
// What the adapter reads out of GStreamer: messages, tags, caps, URIs and the
// pipeline's answers to queries, each turned into a checked plain value.
//
// Everything here comes from outside (the pipeline's elements, the stream, the
// application's URI): a field of an unexpected type, a value out of range, a text
// that is empty, too long or not a code gives "nothing", never a wrong value.
// The query helpers run on the adapter's thread, never on a streaming thread.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vrl::gst {

enum class StreamKind { Unknown, Audio, Video, Subtitle };

// The kind of media caps describe ("audio/...", "video/...", "image/...",
// "text/...", "subtitle/...", "subpicture/...", and the subtitle formats of
// "application/...").
StreamKind kindOfCaps(const GstCaps* caps);
// The kind of what an element handles: the current caps of its first sink pad
// that has some, else of its first source pad. Unknown for other objects.
StreamKind kindOfObject(GstObject* object);

// An integer field of any of GLib's integer types; nothing for a missing field or
// another type.
std::optional<int64_t> integerField(const GstStructure* structure, const char* name);

// bits per second as kbps, rounded: 1 to INT32_MAX, else nothing.
std::optional<int32_t> kbpsOf(int64_t bitsPerSecond);

// An adaptive demuxer's statistics message ("adaptive-streaming-statistics").
struct AdaptiveStatistics {
    std::optional<int32_t> variantKbps;  // "bitrate": the variant it switched to
    std::string fragmentUri;             // "uri" of a fragment it fetched
};
std::optional<AdaptiveStatistics> adaptiveStatistics(GstMessage* message);

// The bitrate a tag list declares: nominal-bitrate, else bitrate (kbps).
std::optional<int32_t> tagBitrateKbps(const GstTagList* tags);
// The language-code tag as a short code (ISO 639-1 where GStreamer knows one);
// empty when missing or not a language code.
std::string tagLanguage(const GstTagList* tags);

// The host of a URI (no user information, no port, IPv6 without brackets); empty
// for a URI without one, an unparsable one or a host that is not a plain name or
// address.
std::string hostOfUri(const char* uri);
// True for an IPv4 or IPv6 address literal.
bool isAddressLiteral(const std::string& host);

// The text of an ERROR or WARNING message, and its debug text (each may be
// empty), cut to a sane length.
struct ProblemText {
    std::string message;
    std::string debug;
};
ProblemText problemText(GstMessage* message);

// The pipeline's answers, on the adapter's thread.
std::optional<int64_t> queryPositionNs(GstElement* pipeline);
std::optional<int64_t> queryDurationNs(GstElement* pipeline);
// The end of the buffered range in stream time (ns), where an element answers
// the buffering query with one: in time, or in percent of the stream when the
// duration is known.
std::optional<int64_t> queryBufferedEndNs(GstElement* pipeline, std::optional<int64_t> durationNs);
// The URI the pipeline plays: the URI query (its redirection first), else the
// pipeline's "current-uri" or "uri" string property. Empty when none.
std::string pipelineUri(GstElement* pipeline);

// The first sink of the pipeline (searched through its bins) whose sink pad
// carries video caps; a new reference, or null.
GstElement* findVideoSink(GstElement* pipeline);
// The frame rate of the caps on a sink's sink pad, rounded (1..1000); nothing
// when the caps have none.
std::optional<int32_t> sinkFrameRate(GstElement* sink);
// The frames a sink has rendered, from its "stats" (GstBaseSink); nothing for a
// sink without them.
std::optional<uint64_t> sinkRenderedFrames(GstElement* sink);

// Cuts text to at most maxBytes without splitting a UTF-8 sequence.
std::string cutText(std::string text, std::size_t maxBytes);

}  // namespace vrl::gst
