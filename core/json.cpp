// SPDX-License-Identifier: Apache-2.0
// JSON writer and lenient parser over vrlDictionary.
//
// Writer: members in the dictionary's iteration order, no blanks, integers "%d",
// doubles "%.3f", strings escaped so the result is always valid JSON (control
// characters become \b \f \n \r \t or \u00XX; escapes already in the text are
// kept). Members whose key is longer than 256 bytes, borrowed pointers and
// non-finite doubles are left out. The output is a growable text that grows in
// steps of at least 2048 bytes.
//
// Parser: a single forward pass that takes what it recognises and never fails on
// content. Strings and keys are kept as raw bytes between the quotes (no
// unescaping; a backslash-escaped quote stays inside). Limits: keys up to 254
// bytes (longer: the key becomes empty), strings up to 8190 bytes (longer: the
// empty string), scalar tokens up to 8190 bytes and array element tokens and
// number runs up to 1022 bytes (longer: read as "0"). Objects nested deeper than
// kMaxDepth are skipped. Every scan stops at the terminating NUL and never reads
// past it.
#include "core/json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

constexpr uint32_t kGrowStep = 2048;   // the output grows by at least this much
constexpr size_t kMaxKeyLength = 256;  // longer keys are not written
constexpr size_t kScratchSize = 2048;  // formatted keys and numbers

constexpr vrlValueType type_of(uint32_t code) {
    return static_cast<vrlValueType>(code);
}

// The caller's growable text, held in locals while the writer runs (so that
// writing text bytes does not make the compiler reload them) and handed back by
// vrl_json_write. failed is set when it could not grow.
struct Output {
    char* buffer;
    uint32_t capacity;  // 0 while buffer is null
    uint32_t length;    // 0 while buffer is null
    bool failed;
    bool changed;  // something was appended: buffer, capacity and length go back
};

// Makes room for a piece of pieceLength bytes and its NUL and returns where the
// piece goes (null when the text cannot take it). When the room left (capacity -
// length) is not more than the piece, the buffer is replaced by a zero-filled one
// of capacity + 2048 bytes, plus the piece's length for pieces of 2049 bytes or
// more. The caller writes the piece and calls commit.
char* reserve_slow(Output& out, size_t pieceLength) {
    const uint64_t capacity = out.buffer != nullptr ? out.capacity : 0;
    const uint64_t length = out.buffer != nullptr ? out.length : 0;
    if (capacity > 0 && length >= capacity) {  // not a terminated text of this buffer
        out.failed = true;
        return nullptr;
    }
    if (capacity - length <= pieceLength) {
        uint64_t grown = capacity + kGrowStep + (pieceLength > kGrowStep ? pieceLength : 0);
        if (grown <= length + pieceLength) {
            grown = length + pieceLength + 1;
        }
        if (grown > UINT32_MAX) {
            out.failed = true;
            return nullptr;
        }
        auto* fresh = static_cast<char*>(std::calloc(static_cast<size_t>(grown), 1));
        if (fresh == nullptr) {
            out.failed = true;
            return nullptr;
        }
        if (out.buffer != nullptr) {
            std::memcpy(fresh, out.buffer, static_cast<size_t>(length));
            std::free(out.buffer);
        }
        out.buffer = fresh;
        out.capacity = static_cast<uint32_t>(grown);
    }
    out.length = static_cast<uint32_t>(length);
    return out.buffer + length;
}

inline char* reserve(Output& out, size_t pieceLength) {
    if (out.failed) {
        return nullptr;
    }
    if (out.buffer != nullptr && out.length < out.capacity &&
        out.capacity - out.length > pieceLength) {
        return out.buffer + out.length;
    }
    return reserve_slow(out, pieceLength);
}

// Ends a piece written at the place reserve gave: terminates and counts it.
inline void commit(Output& out, size_t pieceLength) {
    out.buffer[out.length + pieceLength] = '\0';
    out.length += static_cast<uint32_t>(pieceLength);
    out.changed = true;
}

// Appends a piece and its NUL.
inline void append(Output& out, const char* piece, size_t pieceLength) {
    char* d = reserve(out, pieceLength);
    if (d == nullptr) {
        return;
    }
    std::memcpy(d, piece, pieceLength);
    commit(out, pieceLength);
}

// "%d" of value into text (at least 12 bytes); returns the number of bytes.
size_t format_int(char* text, int32_t value) {
    char digits[12];
    size_t n = 0;
    // Counted in the unsigned domain so that INT32_MIN has a magnitude.
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0);
    size_t length = 0;
    if (value < 0) {
        text[length++] = '-';
    }
    while (n > 0) {
        text[length++] = digits[--n];
    }
    return length;
}

void append_int(Output& out, int32_t value) {
    char text[12];
    append(out, text, format_int(text, value));
}

// "%.3f": the exact value rounded to three decimals, as printf writes it. The
// longest finite double takes 309 digits before the point.
void append_double(Output& out, double value) {
    char text[kScratchSize];
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
    if (r.ec != std::errc()) {
        out.failed = true;
        return;
    }
    append(out, text, static_cast<size_t>(r.ptr - text));
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the character at p completes a valid escape after a backslash. A "u"
// does so only when four hex digits follow (the check stops at the NUL).
bool completes_escape(const char* p) {
    switch (*p) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return true;
        case 'u':
            return is_hex(p[1]) && is_hex(p[2]) && is_hex(p[3]) && is_hex(p[4]);
        default:
            return false;
    }
}

// Bytes a character that is not part of a kept escape takes once escaped:
// 1 for itself, 2 for a backslash form, 6 for \u00XX. The backslash itself has its
// own rule (escape_into) and is 0 here.
struct EscapeTable {
    uint8_t size[256];
    constexpr EscapeTable() : size() {
        for (int c = 0; c < 256; ++c) {
            size[c] = 1;
        }
        for (int c = 0; c < 0x20; ++c) {
            size[c] = 6;
        }
        size[static_cast<unsigned char>('\b')] = 2;
        size[static_cast<unsigned char>('\f')] = 2;
        size[static_cast<unsigned char>('\n')] = 2;
        size[static_cast<unsigned char>('\r')] = 2;
        size[static_cast<unsigned char>('\t')] = 2;
        size[static_cast<unsigned char>('"')] = 2;
        size[static_cast<unsigned char>('/')] = 2;
        size[static_cast<unsigned char>('\\')] = 0;
    }
};
constexpr EscapeTable kEscape;

// Whether any of the eight bytes of word is one the escaping touches: a control
// character, a quote, "/" or a backslash. (Exact for the word as a whole; which
// byte it is, the caller finds out one byte at a time.)
inline bool any_escaped(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
    return (control | zero_byte(word ^ (kOnes * '"')) | zero_byte(word ^ (kOnes * '/')) |
            zero_byte(word ^ (kOnes * '\\'))) != 0;
}

// The end of the run of characters from p that stay as they are, at most end.
inline const char* plain_run(const char* p, const char* end) {
    while (end - p >= 8) {
        uint64_t word = 0;
        std::memcpy(&word, p, sizeof word);
        if (any_escaped(word)) {
            break;
        }
        p += 8;
    }
    while (p < end && kEscape.size[static_cast<unsigned char>(*p)] == 1) {
        ++p;
    }
    return p;
}

// The length of the escaped form (vrl_json_escape, without the terminator) of the
// length bytes at source, which the NUL ends.
size_t escaped_length(const char* source, size_t length) {
    const char* p = source;
    const char* const end = source + length;
    size_t size = 0;
    for (;;) {
        const char* run = plain_run(p, end);
        size += static_cast<size_t>(run - p);
        p = run;
        if (p == end) {
            return size;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            // Kept with a character that completes an escape, doubled otherwise
            // (the next character then counts on its own).
            size += 2;
            p += completes_escape(p + 1) ? 2 : 1;
        } else {
            size += kEscape.size[c];
            ++p;
        }
    }
}

// Writes the escaped form of one character that is not part of a kept escape.
char* escape_char(char* d, unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"':
        case '/':
            *d++ = '\\';
            *d++ = static_cast<char>(c);
            return d;
        case '\b':
            *d++ = '\\';
            *d++ = 'b';
            return d;
        case '\f':
            *d++ = '\\';
            *d++ = 'f';
            return d;
        case '\n':
            *d++ = '\\';
            *d++ = 'n';
            return d;
        case '\r':
            *d++ = '\\';
            *d++ = 'r';
            return d;
        case '\t':
            *d++ = '\\';
            *d++ = 't';
            return d;
        default:
            if (c < 0x20) {
                *d++ = '\\';
                *d++ = 'u';
                *d++ = '0';
                *d++ = '0';
                *d++ = kHex[c >> 4];
                *d++ = kHex[c & 0x0f];
            } else {
                *d++ = static_cast<char>(c);
            }
            return d;
    }
}

// Writes the escaped form (see vrl_json_escape) of the length bytes at source,
// which the NUL ends, at d without a terminator; returns the end.
char* escape_into(char* d, const char* source, size_t length) {
    const char* p = source;
    const char* const end = source + length;
    for (;;) {
        const char* run = plain_run(p, end);
        std::memcpy(d, p, static_cast<size_t>(run - p));
        d += run - p;
        p = run;
        if (p == end) {
            return d;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            *d++ = '\\';
            if (completes_escape(p + 1)) {
                *d++ = p[1];  // a valid escape is kept as written
                p += 2;
            } else {
                *d++ = '\\';  // the lone backslash is doubled
                p += 1;
            }
        } else {
            d = escape_char(d, c);
            ++p;
        }
    }
}

// Appends the length bytes of text (which the NUL ends) quoted as one piece: a
// comma when asked, open, the escaped text, close (open and close are "\"" and
// "\"" for a value, "\"" and "\":" for a key).
void append_quoted(Output& out, const char* text, size_t length, const char* close,
                   size_t closeLength, bool comma = false) {
    const size_t escaped = escaped_length(text, length);
    const size_t lead = comma ? 2 : 1;
    const size_t pieceLength = lead + escaped + closeLength;
    char* d = reserve(out, pieceLength);
    if (d == nullptr) {
        return;
    }
    if (comma) {
        *d++ = ',';
    }
    *d++ = '"';
    if (escaped == length) {
        std::memcpy(d, text, length);  // nothing to escape: the text as it is
        d += length;
    } else {
        d = escape_into(d, text, length);
    }
    std::memcpy(d, close, closeLength);
    commit(out, pieceLength);
}

// Appends text escaped and quoted; "" for a null or empty text.
void append_string(Output& out, const char* text) {
    if (text == nullptr || *text == '\0') {
        append(out, "\"\"", 2);
        return;
    }
    append_quoted(out, text, std::strlen(text), "\"", 1);
}

// Appends "key": with the key (of keyLength bytes) escaped like a string value,
// after a comma when the member is not the object's first.
void append_key(Output& out, const char* key, size_t keyLength, bool comma) {
    append_quoted(out, key, keyLength, "\":", 2, comma);
}

// Whether a member is written at all: values without a JSON form are left out,
// as absent values are.
bool writable(const vrlDictEntry& e) {
    switch (e.type) {
        case VRL_TYPE_NULL:
        case VRL_TYPE_STRING:
        case VRL_TYPE_DICT:
            return true;
        case VRL_TYPE_INT:
        case VRL_TYPE_BOOL:
            return e.value != nullptr;
        case VRL_TYPE_DOUBLE:
            return e.value != nullptr && std::isfinite(*static_cast<const double*>(e.value));
        default:
            return (static_cast<uint32_t>(e.type) & VRL_TYPE_ARRAY) != 0;
    }
}

int write_dict(Output& out, const vrlDictionary* dict);

// Arrays: the element kind is the first of string, integer, truth value, double
// and dictionary that the type names; any other array is written as [].
int write_array(Output& out, const vrlDictEntry& e) {
    const auto bits = static_cast<uint32_t>(e.type);
    int result = 0;
    append(out, "[", 1);
    if (e.value != nullptr) {
        if ((bits & VRL_TYPE_STRING) != 0) {
            auto* const* strings = static_cast<char* const*>(e.value);
            for (size_t i = 0; strings[i] != nullptr; ++i) {
                if (i > 0) {
                    append(out, ",", 1);
                }
                append_string(out, strings[i]);
            }
        } else if ((bits & (VRL_TYPE_INT | VRL_TYPE_BOOL)) != 0) {
            const bool truth = (bits & VRL_TYPE_INT) == 0;
            const auto* values = static_cast<const int32_t*>(e.value);
            for (size_t i = 0; values[i] != VRL_ARRAY_END; ++i) {
                if (i > 0) {
                    append(out, ",", 1);
                }
                if (truth) {
                    if (values[i] != 0) {
                        append(out, "true", 4);
                    } else {
                        append(out, "false", 5);
                    }
                } else {
                    append_int(out, values[i]);
                }
            }
        } else if ((bits & VRL_TYPE_DOUBLE) != 0) {
            const auto* values = static_cast<const double*>(e.value);
            for (size_t i = 0; values[i] > VRL_ARRAY_END_DOUBLE; ++i) {
                if (i > 0) {
                    append(out, ",", 1);
                }
                if (std::isfinite(values[i])) {
                    append_double(out, values[i]);
                } else {
                    append(out, "null", 4);
                }
            }
        } else if ((bits & VRL_TYPE_DICT) != 0) {
            auto* const* dicts = static_cast<vrlDictionary* const*>(e.value);
            for (size_t i = 0; dicts[i] != nullptr; ++i) {
                if (i > 0) {
                    append(out, ",", 1);
                }
                if (write_dict(out, dicts[i]) != 0) {
                    result = -1;
                }
            }
        }
    }
    append(out, "]", 1);
    return result;
}

int write_value(Output& out, const vrlDictEntry& e) {
    switch (e.type) {
        case VRL_TYPE_NULL:
            append(out, "null", 4);
            return 0;
        case VRL_TYPE_STRING:
            append_string(out, static_cast<const char*>(e.value));
            return 0;
        case VRL_TYPE_INT:
            append_int(out, *static_cast<const int32_t*>(e.value));
            return 0;
        case VRL_TYPE_BOOL:
            if (*static_cast<const int32_t*>(e.value) != 0) {
                append(out, "true", 4);
            } else {
                append(out, "false", 5);
            }
            return 0;
        case VRL_TYPE_DOUBLE:
            append_double(out, *static_cast<const double*>(e.value));
            return 0;
        case VRL_TYPE_DICT: {
            const auto* nested = static_cast<const vrlDictionary*>(e.value);
            if (nested == nullptr || nested->table == nullptr) {
                append(out, "{}", 2);  // keeps the text well formed; the write still fails
                return -1;
            }
            return write_dict(out, nested);
        }
        default:
            return write_array(out, e);
    }
}

// One object being written: its members go out as vrl_dict_visit hands them over.
struct ObjectWriter {
    Output* out;
    int result;
    bool first;
};

void write_member(void* context, const vrlDictEntry* entry, size_t keyLength) {
    auto* w = static_cast<ObjectWriter*>(context);
    const vrlDictEntry& e = *entry;
    if (e.key == nullptr || keyLength > kMaxKeyLength || !writable(e)) {
        return;
    }
    append_key(*w->out, e.key, keyLength, !w->first);
    w->first = false;
    if (write_value(*w->out, e) != 0) {
        w->result = -1;
    }
}

int write_dict(Output& out, const vrlDictionary* dict) {
    if (dict == nullptr || dict->table == nullptr) {
        return -1;
    }
    ObjectWriter w{&out, 0, true};
    append(out, "{", 1);
    if (vrl_dict_visit(dict, write_member, &w) != 0) {
        out.failed = true;  // the snapshot of a shared dictionary could not be made
    }
    append(out, "}", 1);
    return w.result;
}

// ---------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------

constexpr size_t kMaxKey = 254;            // longest key kept
constexpr size_t kMaxString = 8190;        // longest string value kept
constexpr size_t kMaxScalarToken = 8190;   // longest scalar value token read
constexpr size_t kMaxElementToken = 1022;  // longest array element token read
constexpr size_t kMaxNumberRun = 1022;     // longest run of number characters read
constexpr int kMaxDepth = 32;              // deepest nested object stored

// The current key of an object: a span of the text (not terminated).
struct Key {
    const char* start;
    size_t length;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

const char* skip_blanks(const char* p) {
    while (is_blank(*p)) {
        ++p;
    }
    return p;
}

// From just after an opening quote: the position of the closing quote, or of the
// NUL when the text ends first. A backslash takes the next character with it, so
// an escaped quote stays inside.
const char* quoted_end(const char* p) {
    while (*p != '\0' && *p != '"') {
        p += (*p == '\\' && p[1] != '\0') ? 2 : 1;
    }
    return p;
}

const char* after_quoted(const char* end) {
    return *end == '"' ? end + 1 : end;
}

// From an opening brace or bracket: the position after the one that closes it
// (braces and brackets count alike, quoted text is passed over), or the NUL.
const char* skip_nested(const char* p) {
    size_t depth = 0;
    while (*p != '\0') {
        const char c = *p;
        if (c == '"') {
            p = after_quoted(quoted_end(p + 1));
            continue;
        }
        ++p;
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
            return p;
        }
    }
    return p;
}

// A growable array of plain values (malloc-based; no exceptions).
template <typename T>
class PodList {
  public:
    PodList() = default;
    PodList(const PodList&) = delete;
    PodList& operator=(const PodList&) = delete;
    ~PodList() { std::free(items_); }

    bool push(const T& item) {
        if (size_ == capacity_) {
            const size_t grown = capacity_ == 0 ? 8 : 2 * capacity_;
            auto* fresh = static_cast<T*>(std::realloc(items_, grown * sizeof(T)));
            if (fresh == nullptr) {
                return false;
            }
            items_ = fresh;
            capacity_ = grown;
        }
        items_[size_++] = item;
        return true;
    }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return items_[i]; }
    T* data() { return items_; }

  private:
    T* items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

int put(vrlDictionary* dict, Key key, const void* value, vrlValueType type) {
    char text[kMaxKey + 2];
    std::memcpy(text, key.start, key.length);
    text[key.length] = '\0';
    return vrl_dict_put(dict, text, value, type);
}

void put_string(vrlDictionary* dict, Key key, const char* start, size_t length) {
    char text[kMaxKey + 2];
    std::memcpy(text, key.start, key.length);
    text[key.length] = '\0';
    if (length > kMaxString) {
        length = 0;
    }
    vrl_dict_put_string_n(dict, text, start, length);
}

// ---- scalar rule ----

enum class Kind { Nothing, Truth, Null, Int, Double };

struct Scalar {
    Kind kind;
    int32_t integer;  // Int and Truth
    double real;      // Double
};

bool starts_with_nocase(const char* token, size_t length, const char* word) {
    const size_t n = std::strlen(word);
    if (length < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        char c = token[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// true / false / null / none by their first letters, ignoring case; otherwise a
// number: an optional leading "-", then the run of digits, signs, dots and
// exponent letters, read as a double when it has a dot or an exponent and as a
// 32-bit integer otherwise. A number that cannot be read, or an integer outside
// the 32-bit range, is nothing.
Scalar classify(const char* token, size_t length) {
    if (starts_with_nocase(token, length, "true")) {
        return Scalar{Kind::Truth, 1, 0.0};
    }
    if (starts_with_nocase(token, length, "false")) {
        return Scalar{Kind::Truth, 0, 0.0};
    }
    if (starts_with_nocase(token, length, "null") || starts_with_nocase(token, length, "none")) {
        return Scalar{Kind::Null, 0, 0.0};
    }
    size_t i = 0;
    const bool negative = length > 0 && token[0] == '-';
    if (negative) {
        ++i;
    }
    const size_t runStart = i;
    while (i < length && is_number_char(token[i])) {
        ++i;
    }
    size_t runLength = i - runStart;
    char run[kMaxNumberRun + 2];
    if (runLength > kMaxNumberRun) {
        run[0] = '0';
        runLength = 1;
    } else {
        std::memcpy(run, token + runStart, runLength);
    }
    run[runLength] = '\0';

    const bool real = std::strpbrk(run, ".eE") != nullptr;
    char* end = nullptr;
    errno = 0;
    if (real) {
        const double value = std::strtod(run, &end);
        if (end == run) {
            return Scalar{Kind::Nothing, 0, 0.0};
        }
        return Scalar{Kind::Double, 0, negative ? -value : value};
    }
    const long long value = std::strtoll(run, &end, 10);
    if (end == run || errno == ERANGE) {
        return Scalar{Kind::Nothing, 0, 0.0};
    }
    if (value > INT32_MAX + 1LL || value < INT32_MIN) {
        return Scalar{Kind::Nothing, 0, 0.0};
    }
    const long long signedValue = negative ? -value : value;
    if (signedValue > INT32_MAX || signedValue < INT32_MIN) {
        return Scalar{Kind::Nothing, 0, 0.0};
    }
    return Scalar{Kind::Int, static_cast<int32_t>(signedValue), 0.0};
}

Scalar classify_bounded(const char* token, size_t length, size_t limit) {
    return length > limit ? classify("0", 1) : classify(token, length);
}

void put_scalar(vrlDictionary* dict, Key key, const Scalar& s) {
    switch (s.kind) {
        case Kind::Truth:
            put(dict, key, reinterpret_cast<const void*>(static_cast<intptr_t>(s.integer)),
                VRL_TYPE_BOOL);
            return;
        case Kind::Int:
            put(dict, key, reinterpret_cast<const void*>(static_cast<intptr_t>(s.integer)),
                VRL_TYPE_INT);
            return;
        case Kind::Double:
            put(dict, key, &s.real, VRL_TYPE_DOUBLE);
            return;
        case Kind::Null:
            put(dict, key, nullptr, VRL_TYPE_NULL);
            return;
        case Kind::Nothing:
            return;
    }
}

// ---- objects, values and arrays ----

const char* scan_object(vrlDictionary* dict, const char* p, int depth);

// A nested object at p ("{"), stored as a dictionary unless it is too deep.
// The creation flags of the dictionaries nested in dict.
uint32_t flags_of(const vrlDictionary* dict) {
    return vrl_dict_is_private(dict) ? VRL_DICT_PRIVATE : VRL_DICT_SHARED;
}

const char* scan_nested_object(vrlDictionary** out, const char* p, int depth, uint32_t flags) {
    *out = nullptr;
    if (depth >= kMaxDepth) {
        return skip_nested(p);
    }
    vrlDictionary* nested = vrl_dict_create_flags(flags);
    if (nested == nullptr) {
        return skip_nested(p);
    }
    p = scan_object(nested, p, depth + 1);
    *out = nested;
    return p;
}

// Objects of an array, from the first "{": each parsed by the object scanner;
// commas, blanks and anything that is not an object are passed over.
const char* scan_object_list(vrlDictionary* dict, Key key, const char* p, int depth) {
    PodList<vrlDictionary*> list;
    while (*p != '\0') {
        const char c = *p;
        if (c == ']') {
            ++p;
            break;
        }
        if (c == '{') {
            vrlDictionary* nested = nullptr;
            p = scan_nested_object(&nested, p, depth, flags_of(dict));
            if (nested != nullptr && !list.push(nested)) {
                vrl_dict_destroy(nested);
            }
        } else if (c == '"') {
            p = after_quoted(quoted_end(p + 1));
        } else if (c == '[') {
            p = skip_nested(p);
        } else {
            ++p;
        }
    }
    if (list.size() > 0) {
        if (list.push(nullptr) &&
            put(dict, key, list.data(),
                static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_DICT)) == 1) {
            return p;  // the dictionaries now belong to dict
        }
        for (size_t i = 0; i < list.size() && list[i] != nullptr; ++i) {
            vrl_dict_destroy(list[i]);
        }
    }
    return p;
}

// Strings of an array, from the first quote; anything that is not a string is
// passed over.
const char* scan_string_list(vrlDictionary* dict, Key key, const char* p) {
    PodList<char*> list;
    bool complete = true;
    while (*p != '\0') {
        const char c = *p;
        if (c == ']') {
            ++p;
            break;
        }
        if (c == '"') {
            const char* start = p + 1;
            const char* end = quoted_end(start);
            size_t length = static_cast<size_t>(end - start);
            if (length > kMaxString) {
                length = 0;
            }
            auto* copy = static_cast<char*>(std::malloc(length + 1));
            if (copy != nullptr) {
                std::memcpy(copy, start, length);
                copy[length] = '\0';
            }
            if (copy == nullptr || !list.push(copy)) {
                std::free(copy);
                complete = false;
            }
            p = after_quoted(end);
        } else if (c == '{' || c == '[') {
            p = skip_nested(p);
        } else {
            ++p;
        }
    }
    if (complete && list.push(nullptr)) {
        put(dict, key, list.data(), static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_STRING));
    }
    for (size_t i = 0; i < list.size(); ++i) {
        std::free(list[i]);
    }
    return p;
}

// Scalars of an array: each token runs from its first non-blank character to the
// next "," or "]". The array takes the kind of its last token; elements of other
// kinds are dropped, except integers in an array of doubles, which are widened.
const char* scan_scalar_list(vrlDictionary* dict, Key key, const char* p) {
    PodList<Scalar> elements;
    Kind last = Kind::Nothing;
    bool complete = true;
    for (;;) {
        p = skip_blanks(p);
        const char* start = p;
        while (*p != '\0' && *p != ',' && *p != ']') {
            ++p;
        }
        const Scalar s = classify_bounded(start, static_cast<size_t>(p - start), kMaxElementToken);
        last = s.kind;
        if (s.kind != Kind::Nothing && !elements.push(s)) {
            complete = false;
        }
        if (*p == ',') {
            ++p;
            continue;
        }
        if (*p == ']') {
            ++p;
        }
        break;
    }
    if (!complete || last == Kind::Nothing) {
        return p;
    }
    if (last == Kind::Null) {
        put(dict, key, nullptr, VRL_TYPE_ARRAY);
        return p;
    }
    if (last == Kind::Double) {
        PodList<double> values;
        for (size_t i = 0; i < elements.size(); ++i) {
            const Scalar& s = elements[i];
            if (s.kind == Kind::Double || s.kind == Kind::Int) {
                const double v = s.kind == Kind::Double ? s.real : s.integer;
                if (!values.push(v)) {
                    return p;
                }
            }
        }
        if (values.push(VRL_ARRAY_END_DOUBLE)) {
            put(dict, key, values.data(), type_of(VRL_TYPE_ARRAY | VRL_TYPE_DOUBLE));
        }
        return p;
    }
    PodList<int32_t> values;
    for (size_t i = 0; i < elements.size(); ++i) {
        if (elements[i].kind == last && !values.push(elements[i].integer)) {
            return p;
        }
    }
    const uint32_t element = last == Kind::Int ? VRL_TYPE_INT : VRL_TYPE_BOOL;
    if (values.push(VRL_ARRAY_END)) {
        put(dict, key, values.data(), type_of(VRL_TYPE_ARRAY | element));
    }
    return p;
}

// An array from its "[" at open.
const char* scan_array(vrlDictionary* dict, Key key, const char* open, int depth) {
    const char* p = skip_blanks(open + 1);
    switch (*p) {
        case '\0':
            return p;
        case ']':
            return p + 1;  // an empty array stores nothing
        case '[':
            return skip_nested(open);  // arrays of arrays are not kept
        case '{':
            return scan_object_list(dict, key, p, depth);
        case '"':
            return scan_string_list(dict, key, p);
        default:
            return scan_scalar_list(dict, key, p);
    }
}

// The value of key at p (after the colon); returns where the object scanner
// goes on.
const char* scan_value(vrlDictionary* dict, Key key, const char* p, int depth) {
    p = skip_blanks(p);
    switch (*p) {
        case '\0':
            return p;
        case '"': {
            const char* start = p + 1;
            const char* end = quoted_end(start);
            put_string(dict, key, start, static_cast<size_t>(end - start));
            return after_quoted(end);
        }
        case '{': {
            vrlDictionary* nested = nullptr;
            p = scan_nested_object(&nested, p, depth, flags_of(dict));
            if (nested != nullptr && put(dict, key, nested, VRL_TYPE_DICT) != 1) {
                vrl_dict_destroy(nested);
            }
            return p;
        }
        case '[':
            return scan_array(dict, key, p, depth);
        default: {
            const char* start = p;
            while (*p != '\0' && *p != '"' && *p != ',' && *p != '}' && *p != ']') {
                ++p;
            }
            put_scalar(dict, key,
                       classify_bounded(start, static_cast<size_t>(p - start), kMaxScalarToken));
            return p;
        }
    }
}

// Members of one object into dict, from its "{" (or anywhere inside it); returns
// the position after its closing brace, or the NUL.
const char* scan_object(vrlDictionary* dict, const char* p, int depth) {
    Key key{p, 0};
    while (*p != '\0') {
        const char c = *p;
        if (c == '}') {
            return p + 1;
        }
        if (c == '"') {
            const char* start = p + 1;
            const char* end = quoted_end(start);
            const auto length = static_cast<size_t>(end - start);
            key = Key{start, length > kMaxKey ? 0 : length};
            p = after_quoted(end);
        } else if (c == ':') {
            p = scan_value(dict, key, p + 1, depth);
        } else if (c == ',') {
            key = Key{p, 0};
            ++p;
        } else {
            ++p;  // blanks, tabs, the opening brace and anything unrecognised
        }
    }
    return p;
}

}  // namespace

int vrl_json_write(const vrlDictionary* dict, char** buffer, uint32_t* capacity, uint32_t* length) {
    if (buffer == nullptr || capacity == nullptr || length == nullptr || dict == nullptr ||
        dict->table == nullptr) {
        return -1;
    }
    Output out{*buffer, *buffer != nullptr ? *capacity : 0, *buffer != nullptr ? *length : 0, false,
               false};
    const int result = write_dict(out, dict);
    if (out.buffer != *buffer) {
        *buffer = out.buffer;
        *capacity = out.capacity;
    }
    if (out.changed) {
        *length = out.length;
    }
    return out.failed ? -1 : result;
}

size_t vrl_json_escape_capacity(const char* source) {
    return source == nullptr ? 1 : 6 * std::strlen(source) + 1;
}

void vrl_json_escape(char* destination, const char* source) {
    if (destination == nullptr) {
        return;
    }
    if (source == nullptr) {
        *destination = '\0';
        return;
    }
    *escape_into(destination, source, std::strlen(source)) = '\0';
}

vrlDictionary* vrl_json_parse(const char* text) {
    return vrl_json_parse_flags(text, VRL_DICT_SHARED);
}

vrlDictionary* vrl_json_parse_flags(const char* text, uint32_t flags) {
    if (text == nullptr) {
        return nullptr;
    }
    if (*skip_blanks(text) != '{') {
        return nullptr;
    }
    vrlDictionary* dict = vrl_dict_create_flags(flags);
    if (dict != nullptr) {
        scan_object(dict, text, 0);
    }
    return dict;
}
