// SPDX-License-Identifier: Apache-2.0
// ApplicationData and its LocalSettings values, kept in a file.
//
// One store per process holds the values in memory, loaded from the file on
// first use after a (simulated) restart. Every change rewrites the whole file:
// a temporary file beside it, then a rename, so a reader never sees half a
// file. File format (all lengths in bytes):
//   "vrl-shim-settings 1\n", then per value
//   <kind> " " <key length> " " <value length> "\n" <key> <value> "\n"
// with the key in UTF-16LE, kind "s" (string, UTF-16LE), "b" (0 or 1), "i"
// (int32), "l" (int64) or "d" (double, as "%a"), numbers in ASCII. A file that
// does not read as this format gives no values.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shim/Platform.Collections.h"
#include "shim/Testing.h"
#include "shim/Windows.Storage.h"

namespace Windows::Storage {

namespace {

using Platform::Object;
using Platform::Ref;
using Platform::String;

// One stored setting. The kind letter decides which of the other fields counts; the rest keep
// their defaults. encode, decode, valueOf and objectOf all branch on this letter, so a new kind
// has to be added to all four.
struct Value {
    char kind = 's';
    std::u16string text;   // kind s
    long long number = 0;  // kinds b, i, l
    double real = 0.0;     // kind d
};

using Values = std::map<std::u16string, Value>;

// decode compares this text in full, line feed included, so a file that begins "vrl-shim-settings
// 10" is refused rather than taken for format 1.
constexpr const char* kHeader = "vrl-shim-settings 1\n";

// Writes the low byte of each unit first whatever the byte order of the machine, so U+20AC becomes
// AC 20. fromUtf16Bytes is the exact inverse.
std::string utf16Bytes(const std::u16string& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

bool fromUtf16Bytes(const std::string& bytes, std::u16string& text) {
    // An odd count would leave half a unit at the end, and the loop below would read one byte too
    // far.
    if (bytes.size() % 2 != 0) {
        return false;
    }
    text.clear();
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // Going through unsigned char matters where plain char is signed: the byte AC would
        // otherwise widen to a negative number, and its sign bits would overwrite the high byte in
        // the OR below.
        const auto low = static_cast<unsigned char>(bytes[i]);
        const auto high = static_cast<unsigned char>(bytes[i + 1]);
        text.push_back(static_cast<char16_t>(low | (high << 8)));
    }
    return true;
}

// Values come out in the order of the map, so equal settings give identical files. The key "ab"
// with the int32 value 7 becomes the line "i 4 1", then the bytes 61 00 62 00, then "7" and a line
// feed.
std::string encode(const Values& values) {
    std::string out = kHeader;
    for (const auto& [key, value] : values) {
        std::string payload;
        if (value.kind == 's') {
            payload = utf16Bytes(value.text);
        } else if (value.kind == 'd') {
            char buffer[64];
            // The hexadecimal form carries every bit of a finite double, so strtod in decode gets
            // the same number back, which a short decimal form would not ensure.
            std::snprintf(buffer, sizeof buffer, "%a", value.real);
            payload = buffer;
        } else {
            payload = std::to_string(value.number);
        }
        const std::string keyBytes = utf16Bytes(key);
        out += value.kind;
        out += " " + std::to_string(keyBytes.size()) + " " + std::to_string(payload.size()) + "\n";
        out += keyBytes + payload + "\n";
    }
    return out;
}

// Reads what encode wrote and gives false at the first thing that does not fit. Entries read
// before that point stay in values, so the caller must pass a scratch map and drop it on failure.
// A file with the header alone is valid and holds no values; a key that occurs twice keeps its
// last value.
bool decode(const std::string& file, Values& values) {
    const std::string header = kHeader;
    if (file.compare(0, header.size(), header) != 0) {
        return false;
    }
    std::size_t at = header.size();
    while (at < file.size()) {
        // Only the line of kind and lengths is found by searching for a line feed. Key and value
        // are cut out by length, because their UTF-16 bytes may contain 0A themselves, as U+010A
        // does.
        const std::size_t lineEnd = file.find('\n', at);
        if (lineEnd == std::string::npos) {
            return false;
        }
        std::istringstream line(file.substr(at, lineEnd - at));
        char kind = 0;
        std::size_t keyLength = 0;
        std::size_t valueLength = 0;
        if (!(line >> kind >> keyLength >> valueLength)) {
            return false;
        }
        at = lineEnd + 1;
        if (file.size() - at < keyLength + valueLength + 1 ||
            file[at + keyLength + valueLength] != '\n') {
            return false;
        }
        Value value;
        value.kind = kind;
        std::u16string key;
        if (!fromUtf16Bytes(file.substr(at, keyLength), key)) {
            return false;
        }
        const std::string payload = file.substr(at + keyLength, valueLength);
        char* end = nullptr;
        switch (kind) {
            case 's':
                if (!fromUtf16Bytes(payload, value.text)) {
                    return false;
                }
                break;
            case 'b':
            case 'i':
            case 'l':
                value.number = std::strtoll(payload.c_str(), &end, 10);
                // The test for an empty payload is needed: strtoll then stops at the terminator at
                // once, which would look like a number read to its end. Trailing text such as "7x"
                // is caught by the second test.
                if (payload.empty() || *end != '\0') {
                    return false;
                }
                break;
            case 'd':
                value.real = std::strtod(payload.c_str(), &end);
                if (payload.empty() || *end != '\0') {
                    return false;
                }
                break;
            default:
                return false;
        }
        values[key] = std::move(value);
        at += keyLength + valueLength + 1;
    }
    return true;
}

// The single state behind all the classes here. The objects handed to callers hold no values of
// their own, so they may outlive a simulated restart and then show the reloaded values.
struct Store {
    std::mutex lock;
    // All guarded by lock.
    std::string path;
    // False means the values must be read from the file before use; ensureLoaded sets it,
    // restartApplicationData clears it.
    bool loaded = false;
    Values values;
    // Anything but S_OK makes checkFailure raise it on every access through the Windows::Storage
    // classes.
    HRESULT failure = S_OK;
    Ref<ApplicationData> current;
};

// The local static is initialised once even when several threads make the first call together.
Store& store() {
    static Store* instance = new Store;  // never destroyed: usable at exit
    return *instance;
}

// Needs s.lock held. Callers run it before ensureLoaded, so while the failure switch is on the
// file is not read and the values in memory stay as they are.
void checkFailure(Store& s) {
    if (s.failure != S_OK) {
        Platform::Details::throwForHResult(s.failure);
    }
}

// With s.lock held.
void ensureLoaded(Store& s) {
    if (s.loaded) {
        return;
    }
    // Set before the file is tried, so a missing or malformed file is looked at once and not again
    // on each access. The store then starts empty, and the next successful change replaces the
    // malformed file.
    s.loaded = true;
    s.values.clear();
    if (s.path.empty()) {
        return;
    }
    std::ifstream in(s.path, std::ios::binary);
    if (!in) {
        return;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // A separate map keeps the entries of a half-decoded file out of the store.
    Values read;
    if (decode(content.str(), read)) {
        s.values = std::move(read);
    }
}

// With s.lock held. True when the values are in the file (or there is none).
bool persist(Store& s) {
    if (s.path.empty()) {
        return true;
    }
    const std::string temporary = s.path + ".tmp";
    {
        // The inner block closes the stream before the rename below.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            return false;
        }
        const std::string data = encode(s.values);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        // Forces buffered bytes out so that a full disk shows in the stream's state here; an error
        // met only in the destructor would go unnoticed.
        out.flush();
        if (!out) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    // Until this succeeds the old file is untouched, so a failure at any step leaves the previous
    // settings on disk.
    if (std::rename(temporary.c_str(), s.path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// A null key and an empty string give the same empty text, which Insert refuses. The explicit
// length keeps null characters inside a key.
std::u16string keyText(const Ref<String>& key) {
    return key ? std::u16string(key->Data(), key->Length()) : std::u16string();
}

// Turns a caller's object into a stored value by trying each accepted type in turn. int32 and
// int64 keep separate kinds so that objectOf can give back a box of the same type.
Value valueOf(const Ref<Object>& object) {
    Value value;
    if (auto text = Platform::dynamic_ref_cast<String>(object)) {
        value.kind = 's';
        value.text.assign(text->Data(), text->Length());
    } else if (auto flag = Platform::dynamic_ref_cast<Platform::Box<bool>>(object)) {
        value.kind = 'b';
        value.number = flag->Value() ? 1 : 0;
    } else if (auto small = Platform::dynamic_ref_cast<Platform::Box<std::int32_t>>(object)) {
        value.kind = 'i';
        value.number = small->Value();
    } else if (auto large = Platform::dynamic_ref_cast<Platform::Box<std::int64_t>>(object)) {
        value.kind = 'l';
        value.number = large->Value();
    } else if (auto real = Platform::dynamic_ref_cast<Platform::Box<double>>(object)) {
        value.kind = 'd';
        value.real = real->Value();
    } else {
        throw Platform::InvalidArgumentException(Platform::Details::uncheckedString(
            u"Settings take strings, bool, int32, int64 and double values."));
    }
    return value;
}

Ref<Object> objectOf(const Value& value) {
    switch (value.kind) {
        case 's':
            return Platform::ref_new<String>(value.text.c_str(),
                                             static_cast<unsigned int>(value.text.size()));
        case 'b':
            return Platform::box(value.number != 0);
        case 'i':
            return Platform::box(static_cast<std::int32_t>(value.number));
        case 'l':
            return Platform::box(static_cast<std::int64_t>(value.number));
        // Only kind "d" arrives here, since valueOf and decode let no other letter into the store.
        default:
            return Platform::box(value.real);
    }
}

[[noreturn]] void writeFailed() {
    throw Platform::FailureException(
        Platform::Details::uncheckedString(u"The settings could not be written."));
}

// The Values of LocalSettings: every call goes to the process's one store.
class SettingsValues final : public Windows::Foundation::Collections::IPropertySet {
  public:
    using Pair = Windows::Foundation::Collections::IKeyValuePair<Ref<String>, Ref<Object>>;
    using Iterator = Windows::Foundation::Collections::IIterator<Ref<Pair>>;

    // Shows the order the other methods follow too: take the lock, check the failure switch, load
    // if needed, then touch the values.
    unsigned int Size() override {
        Store& s = store();
        std::lock_guard<std::mutex> hold(s.lock);
        checkFailure(s);
        ensureLoaded(s);
        return static_cast<unsigned int>(s.values.size());
    }

    Ref<Object> Lookup(Ref<String> key) override {
        // The value is copied out under the lock and turned into an object after its release,
        // which keeps the locked part short.
        Value found;
        {
            Store& s = store();
            std::lock_guard<std::mutex> hold(s.lock);
            checkFailure(s);
            ensureLoaded(s);
            auto at = s.values.find(keyText(key));
            if (at == s.values.end()) {
                return nullptr;
            }
            found = at->second;
        }
        return objectOf(found);
    }

    bool HasKey(Ref<String> key) override {
        Store& s = store();
        std::lock_guard<std::mutex> hold(s.lock);
        checkFailure(s);
        ensureLoaded(s);
        return s.values.count(keyText(key)) != 0;
    }

    // Returns true when the key already had a value. Key and value are checked before the store is
    // touched, so a bad argument raises InvalidArgumentException even while the failure switch is
    // on.
    bool Insert(Ref<String> key, Ref<Object> object) override {
        const std::u16string name = keyText(key);
        if (name.empty()) {
            throw Platform::InvalidArgumentException();
        }
        Value value = valueOf(object);
        Store& s = store();
        std::lock_guard<std::mutex> hold(s.lock);
        checkFailure(s);
        ensureLoaded(s);
        // A full copy to go back to if the file cannot be written, so that memory and file do not
        // drift apart.
        Values before = s.values;
        // Has to come before the assignment, because operator[] creates the key.
        const bool replaced = s.values.count(name) != 0;
        s.values[name] = std::move(value);
        if (!persist(s)) {
            s.values = std::move(before);
            writeFailed();
        }
        return replaced;
    }

    void Remove(Ref<String> key) override {
        Store& s = store();
        std::lock_guard<std::mutex> hold(s.lock);
        checkFailure(s);
        ensureLoaded(s);
        auto at = s.values.find(keyText(key));
        // A missing key changes nothing, so the file is not rewritten.
        if (at == s.values.end()) {
            return;
        }
        Values before = s.values;
        s.values.erase(keyText(key));
        if (!persist(s)) {
            s.values = std::move(before);
            writeFailed();
        }
    }

    void Clear() override {
        Store& s = store();
        std::lock_guard<std::mutex> hold(s.lock);
        checkFailure(s);
        ensureLoaded(s);
        Values before = std::move(s.values);
        // A moved-from map is valid but its contents are unspecified, so it is emptied explicitly
        // before persist encodes it.
        s.values.clear();
        if (!persist(s)) {
            s.values = std::move(before);
            writeFailed();
        }
    }

    // Iterates over a copy taken at the time of the call: later changes do not show and cannot
    // invalidate the iterator. Pairs come in key order, compared by UTF-16 code units.
    Ref<Iterator> First() override {
        Values snapshot;
        {
            Store& s = store();
            std::lock_guard<std::mutex> hold(s.lock);
            checkFailure(s);
            ensureLoaded(s);
            snapshot = s.values;
        }
        std::vector<Ref<Pair>> pairs;
        pairs.reserve(snapshot.size());
        for (const auto& [key, value] : snapshot) {
            pairs.push_back(
                Platform::ref_new<Platform::Details::KeyValuePair<Ref<String>, Ref<Object>>>(
                    Platform::ref_new<String>(key.c_str(), static_cast<unsigned int>(key.size())),
                    objectOf(value)));
        }
        return Platform::ref_new<Platform::Details::SnapshotIterator<Ref<Pair>>>(std::move(pairs));
    }
};

}  // namespace

// Honours the failure switch but does not load the file; that waits for the first use of the
// returned object. Each call makes a new object over the same store.
Ref<Windows::Foundation::Collections::IPropertySet> ApplicationDataContainer::Values() {
    Store& s = store();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        checkFailure(s);
    }
    return Platform::ref_new<SettingsValues>();
}

Ref<ApplicationData> ApplicationData::Current() {
    Store& s = store();
    std::lock_guard<std::mutex> hold(s.lock);
    checkFailure(s);
    // Created under the lock, so threads that call at the same time get the same object.
    if (!s.current) {
        s.current = Platform::ref_new<ApplicationData>();
    }
    return s.current;
}

Ref<ApplicationDataContainer> ApplicationData::LocalSettings() {
    Store& s = store();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        checkFailure(s);
    }
    return Platform::ref_new<ApplicationDataContainer>();
}

}  // namespace Windows::Storage

namespace shim {

// Forgets what a process would lose on exit; the path and the failure switch stay. Without a file
// the values are gone for good.
void restartApplicationData() {
    // Declared before the lock guard and so destroyed after it: the last reference may be released
    // here, and that happens with the lock free.
    Platform::Ref<Windows::Storage::ApplicationData> dropped;
    auto& s = Windows::Storage::store();
    std::lock_guard<std::mutex> hold(s.lock);
    s.loaded = false;
    s.values.clear();
    dropped = std::move(s.current);
}

// Values in memory are dropped, not carried over to the new file. An empty path keeps later values
// in memory only.
void setLocalSettingsFile(const std::string& path) {
    {
        // This block must end before the restart, which takes the same non-recursive mutex.
        auto& s = Windows::Storage::store();
        std::lock_guard<std::mutex> hold(s.lock);
        s.path = path;
    }
    restartApplicationData();
}

std::string localSettingsFile() {
    auto& s = Windows::Storage::store();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.path;
}

// S_OK switches the failure off again; the values held meanwhile are unchanged.
void failLocalSettings(HRESULT hresult) {
    auto& s = Windows::Storage::store();
    std::lock_guard<std::mutex> hold(s.lock);
    s.failure = hresult;
}

}  // namespace shim
