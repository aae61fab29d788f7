// SPDX-License-Identifier: Apache-2.0
// The core's two containers: vrlDictionary and vrlQueue.
//
// Dictionary layout: a table of 32 buckets, each a singly linked chain of nodes
// with its own platform lock (a private dictionary has no locks). A key's bucket
// is its djb2 hash mod 32; within a chain an entry is found by hash first and key
// text second, so two keys whose hashes collide stay two entries. New nodes go to
// the head of their chain and a replacement keeps its node, which gives the
// iteration order every walk uses: buckets 0 to 31, newest first within a bucket.
// A bit per bucket tells which chains have nodes, so walks skip empty buckets.
//
// Memory: the handle, the table (and a shared dictionary's locks) are one block;
// a node is one block holding its key and, for a string put when the node was
// made, the text; integer, truth-value and double values live in the node.
// A private dictionary carves its nodes from a pool instead: some room at the
// end of its own block, then blocks of 512 bytes and more, all given back when the
// dictionary is destroyed (a document built once and written once makes a few
// allocations instead of one per member). A pooled node that is replaced or
// removed stays in the pool until then; past kPoolLimit bytes carved, nodes come
// from the heap one by one again, which bounds what a long-lived private
// dictionary keeps that way. Shared dictionaries never pool.
//
// Every chain operation holds that bucket's lock and no other. A put looks the key
// up and links a new node under one hold of the lock, so two threads putting the
// same new key end up with one entry. Memory is allocated before the lock is taken
// and values are released after it is let go: a release may destroy a nested
// dictionary, which takes that dictionary's own locks.
//
// Queue layout: a ring of `capacity` slots with head (slot last taken) and tail
// (slot last filled), both -1 when empty after a reset; every operation holds the
// queue's one lock for its whole duration.
#include "core/containers.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/lock_guard.h"
#include "core/runtime.h"

// One chain node; the entry is handed out by vrl_dict_entries and lives as long as
// the node. A node is one allocation: the record, then the key text, then (for a
// string put when the node was made) the value text. Integer, truth-value and
// double values live in the node's cell, also after a replacement.
struct vrlDictNode {
    vrlDictNode* next;        // next older node of the same bucket
    uint32_t hash;            // djb2 hash of entry.key
    uint32_t keyLength : 31;  // strlen(entry.key)
    uint32_t pooled : 1;      // carved from the dictionary's pool: never freed alone
    vrlDictEntry entry;       // key (in this block), stored value and type
    union {
        int32_t integer;  // VRL_TYPE_INT, VRL_TYPE_BOOL
        double real;      // VRL_TYPE_DOUBLE
    } cell;
    // The block that holds a string value's text when it is not this node's own
    // tail (the node block a replacing put made): given back when the value is
    // released. Null for every other type.
    vrlDictNode* holder;
};

struct PoolBlock;

// The buckets: bucket i holds the chain of hashes with h % 32 == i, newest node
// first, guarded by locks[i] (a shared dictionary's platform lock; null while no
// platform was installed). A private dictionary has no lock array.
struct vrlDictTable {
    uint32_t bucketCount;  // always VRL_DICT_BUCKETS
    uint32_t flags;        // creation flags (VRL_DICT_PRIVATE: no locks)
    // Bit i is set while bucket i has nodes. It changes only under bucket i's
    // lock (or, in a private dictionary, by its one user), so a walk may skip a
    // bucket whose bit is clear: it was empty when the walk came to it.
    std::atomic<uint32_t> used;
    void** locks;                          // VRL_DICT_BUCKETS locks; null when private
    Velmora::IPlatform* lockPlatform;      // made the bucket locks; null when none
    vrlDictNode* heads[VRL_DICT_BUCKETS];  // chain heads
    // The node pool of a private dictionary (all null and 0 in a shared one, and
    // in one made private later until it carves its first node).
    char* poolNext;  // free room of the current pool block, up to poolEnd
    char* poolEnd;
    PoolBlock* poolBlocks;  // blocks allocated for the pool, newest first
    size_t poolCarved;      // bytes carved so far, the block's own room included
};

// A block of a private dictionary's node pool; the room follows the header.
struct PoolBlock {
    PoolBlock* next;
    size_t size;  // bytes of room after the header
};

// What vrl_dict_create_flags allocates: the handle followed by its table, and
// for a shared dictionary the bucket locks.
struct DictBlock {
    vrlDictionary handle;
    vrlDictTable table;
};
struct SharedDictBlock {
    DictBlock block;
    void* locks[VRL_DICT_BUCKETS];
};

// Pool room inside a private dictionary's own block: enough for the few members
// of a small object (an event's "old" or "new", a pending-heartbeat record).
constexpr size_t kInlinePool = 128;
// Smallest and largest block the pool allocates once its inline room is used.
constexpr size_t kPoolBlockMin = 512;
constexpr size_t kPoolBlockMax = 8192;
// Bytes a dictionary carves at most; later nodes come from the heap one by one.
constexpr size_t kPoolLimit = 65536;
// Longest key a node holds (its length has 31 bits).
constexpr uint32_t kMaxKeyLength = 0x7fffffffu;

struct PrivateDictBlock {
    DictBlock block;
    alignas(alignof(std::max_align_t)) char pool[kInlinePool];
};

struct vrlQueueRecord {
    void* lock;                        // platform lock; null while no platform was installed
    Velmora::IPlatform* lockPlatform;  // made the lock; null when none
    void** items;                      // capacity slots; null when capacity is 0
    int32_t count;                     // number of queued items
    int32_t head;                      // slot last taken, -1 after a reset
    int32_t tail;                      // slot last filled, -1 after a reset
    int32_t capacity;                  // fixed at creation; 0 refuses every push
};

namespace {

using Velmora::IPlatform;

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

// Makes a lock on platform, the installed one as the caller read it. True with
// *lock null when none is installed (the container then runs unlocked); false
// when the platform could not make one.
bool make_lock(IPlatform* platform, void** lock) {
    *lock = nullptr;
    if (platform == nullptr) {
        return true;
    }
    *lock = platform->createLock();
    return *lock != nullptr;
}

// A lock goes back to the platform that made it, also when client cleanup has
// cleared the installed one since: a container that outlives the client (the
// tags of an application's metadata record) would leak its locks otherwise.
void drop_lock(IPlatform* maker, void* lock) {
    if (maker != nullptr && lock != nullptr) {
        maker->destroyLock(lock);
    }
}

// The platforms the containers lock through, as installed now. A hold reads
// the pointer once, so the release goes to the platform that acquired even if
// the pointer changes meanwhile.
IPlatform* dict_platform() {
    return vrl_runtime::dictPlatform.load(std::memory_order_acquire);
}

IPlatform* queue_platform() {
    return vrl_runtime::queuePlatform.load(std::memory_order_acquire);
}

// The lock guarding bucket index of table. All bucket locking goes through here
// and through table_make_locks / table_drop_locks.
void* bucket_lock(const vrlDictTable* table, uint32_t index) {
    return table->locks != nullptr ? table->locks[index] : nullptr;
}

// Every bucket lock of a table comes from one platform, remembered for the drop.
bool table_make_locks(vrlDictTable* table) {
    table->lockPlatform = dict_platform();
    for (uint32_t i = 0; i < VRL_DICT_BUCKETS; ++i) {
        if (!make_lock(table->lockPlatform, &table->locks[i])) {
            for (uint32_t j = 0; j < i; ++j) {
                drop_lock(table->lockPlatform, table->locks[j]);
                table->locks[j] = nullptr;
            }
            table->lockPlatform = nullptr;
            return false;
        }
    }
    return true;
}

void table_drop_locks(vrlDictTable* table) {
    for (uint32_t i = 0; i < VRL_DICT_BUCKETS; ++i) {
        drop_lock(table->lockPlatform, table->locks[i]);
        table->locks[i] = nullptr;
    }
    table->lockPlatform = nullptr;
}

// ---------------------------------------------------------------------------
// Stored values
// ---------------------------------------------------------------------------

struct StoredValue {
    void* value;
    vrlValueType type;
    vrlDictNode* holder = nullptr;  // strings: the block to give back with the text
};

// Type codes as plain numbers, for switches over stored types (the array codes
// have no enumerator of their own).
constexpr uint32_t kNull = VRL_TYPE_NULL;
constexpr uint32_t kString = VRL_TYPE_STRING;
constexpr uint32_t kInt = VRL_TYPE_INT;
constexpr uint32_t kDouble = VRL_TYPE_DOUBLE;
constexpr uint32_t kBool = VRL_TYPE_BOOL;
constexpr uint32_t kPointer = VRL_TYPE_POINTER;
constexpr uint32_t kDict = VRL_TYPE_DICT;
constexpr uint32_t kNullArray = VRL_TYPE_ARRAY;
constexpr uint32_t kStringArray = VRL_TYPE_ARRAY | VRL_TYPE_STRING;
constexpr uint32_t kIntArray = VRL_TYPE_ARRAY | VRL_TYPE_INT;
constexpr uint32_t kBoolArray = VRL_TYPE_ARRAY | VRL_TYPE_BOOL;
constexpr uint32_t kDoubleArray = VRL_TYPE_ARRAY | VRL_TYPE_DOUBLE;
constexpr uint32_t kPointerArray = VRL_TYPE_ARRAY | VRL_TYPE_POINTER;
constexpr uint32_t kDictArray = VRL_TYPE_ARRAY | VRL_TYPE_DICT;

constexpr uint32_t code(vrlValueType type) {
    return static_cast<uint32_t>(type);
}
constexpr vrlValueType type_of(uint32_t c) {
    return static_cast<vrlValueType>(c);
}

template <typename T>
T* alloc_array(size_t count) {
    return static_cast<T*>(std::malloc(count * sizeof(T)));
}

// Copies an array terminated by VRL_ARRAY_END, terminator included.
bool copy_int_array(const int32_t* source, StoredValue* out) {
    size_t n = 0;
    while (source[n] != VRL_ARRAY_END) {
        ++n;
    }
    auto* copy = alloc_array<int32_t>(n + 1);
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, source, (n + 1) * sizeof(int32_t));
    out->value = copy;
    return true;
}

// Copies the doubles greater than the terminator and ends the copy with it.
bool copy_double_array(const double* source, StoredValue* out) {
    size_t n = 0;
    while (source[n] > VRL_ARRAY_END_DOUBLE) {
        ++n;
    }
    auto* copy = alloc_array<double>(n + 1);
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, source, n * sizeof(double));
    copy[n] = VRL_ARRAY_END_DOUBLE;
    out->value = copy;
    return true;
}

void free_string_array(char** strings) {
    if (strings == nullptr) {
        return;
    }
    for (char** s = strings; *s != nullptr; ++s) {
        std::free(*s);
    }
    std::free(strings);
}

bool copy_string_array(char* const* source, StoredValue* out) {
    size_t n = 0;
    while (source[n] != nullptr) {
        ++n;
    }
    auto* copy = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
    if (copy == nullptr) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        copy[i] = vrl_strdup(source[i]);
        if (copy[i] == nullptr) {
            free_string_array(copy);
            return false;
        }
    }
    out->value = copy;
    return true;
}

// Copies the pointer array; the dictionaries it points at are taken over later.
bool copy_dict_array(vrlDictionary* const* source, StoredValue* out) {
    size_t n = 0;
    while (source[n] != nullptr) {
        ++n;
    }
    auto* copy = alloc_array<vrlDictionary*>(n + 1);
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, source, (n + 1) * sizeof(vrlDictionary*));
    out->value = copy;
    return true;
}

// Makes the stored form of a value passed to vrl_dict_put. An array code is
// reduced to the one element type that is actually stored (tested in the order
// int or bool, double, string, pointer, dictionary), so the stored type always
// tells exactly how the value is laid out. False when out of memory or when a
// double or a copied array is passed as null; nothing is kept then.
bool make_stored(const void* value, vrlValueType type, StoredValue* out) {
    out->value = nullptr;
    out->type = type;
    const auto bits = static_cast<uint32_t>(type);
    if ((bits & VRL_TYPE_ARRAY) == 0) {
        switch (code(type)) {
            case kString:  // the text is copied into the node by the insertion
            case kInt:     // integers, truth values and doubles go into the node's cell
            case kBool:
                return true;
            case kDouble:
                return value != nullptr;
            case kPointer:
            case kDict:
                out->value = const_cast<void*>(value);
                return true;
            default:  // VRL_TYPE_NULL and codes without a stored form
                return true;
        }
    }
    if ((bits & (VRL_TYPE_INT | VRL_TYPE_BOOL)) != 0) {
        out->type = type_of((bits & VRL_TYPE_INT) != 0 ? kIntArray : kBoolArray);
        return value != nullptr && copy_int_array(static_cast<const int32_t*>(value), out);
    }
    if ((bits & VRL_TYPE_DOUBLE) != 0) {
        out->type = type_of(kDoubleArray);
        return value != nullptr && copy_double_array(static_cast<const double*>(value), out);
    }
    if ((bits & VRL_TYPE_STRING) != 0) {
        out->type = type_of(kStringArray);
        return value != nullptr && copy_string_array(static_cast<char* const*>(value), out);
    }
    if ((bits & VRL_TYPE_POINTER) != 0) {
        out->type = type_of(kPointerArray);
        out->value = const_cast<void*>(value);
        return true;
    }
    if ((bits & VRL_TYPE_DICT) != 0) {
        out->type = type_of(kDictArray);
        return value != nullptr && copy_dict_array(static_cast<vrlDictionary* const*>(value), out);
    }
    out->type = type_of(kNullArray);  // an array of nulls: nothing stored
    return true;
}

// Undoes make_stored after a failed put: frees what make_stored allocated and
// leaves the caller's dictionaries and pointers alone.
void discard_stored(const StoredValue& stored) {
    switch (code(stored.type)) {
        case kStringArray:
            free_string_array(static_cast<char**>(stored.value));
            return;
        case kIntArray:
        case kBoolArray:
        case kDoubleArray:
        case kDictArray:
            std::free(stored.value);
            return;
        default:  // strings and cells (made by the insertion), dictionaries, pointers
            return;
    }
}

// Gives a node block back to the heap unless its dictionary's pool holds it.
void give_back(vrlDictNode* block) {
    if (block != nullptr && block->pooled == 0) {
        std::free(block);
    }
}

// Release by type: the one place that knows what a stored value owns.
void release_value(const StoredValue& stored) {
    switch (code(stored.type)) {
        case kString:
            give_back(stored.holder);  // null when the text is the node's own tail
            return;
        case kInt:
        case kBool:
        case kDouble:
            return;  // the node's cell
        case kIntArray:
        case kBoolArray:
        case kDoubleArray:
            std::free(stored.value);
            return;
        case kStringArray:
            free_string_array(static_cast<char**>(stored.value));
            return;
        case kDict:
            vrl_dict_destroy(static_cast<vrlDictionary*>(stored.value));
            return;
        case kDictArray: {
            auto** dicts = static_cast<vrlDictionary**>(stored.value);
            for (vrlDictionary** d = dicts; d != nullptr && *d != nullptr; ++d) {
                vrl_dict_destroy(*d);
            }
            std::free(dicts);
            return;
        }
        default:  // null, borrowed pointers and arrays of them, codes without a stored form
            return;
    }
}

// True when the stored value owns dict (as a nested dictionary or in an array).
bool holds_dict(const StoredValue& stored, const vrlDictionary* dict) {
    if (dict == nullptr) {
        return false;
    }
    if (stored.type == VRL_TYPE_DICT) {
        return stored.value == dict;
    }
    if (code(stored.type) == kDictArray) {
        for (auto** d = static_cast<vrlDictionary**>(stored.value); *d != nullptr; ++d) {
            if (*d == dict) {
                return true;
            }
        }
    }
    return false;
}

// Releases the value a put replaced, except dictionaries that the new value took
// over again (putting a nested dictionary under its own key must not destroy it).
void release_replaced(const StoredValue& old, const StoredValue& now) {
    if (old.type == VRL_TYPE_DICT) {
        if (!holds_dict(now, static_cast<vrlDictionary*>(old.value))) {
            vrl_dict_destroy(static_cast<vrlDictionary*>(old.value));
        }
        return;
    }
    if (code(old.type) == kDictArray) {
        auto** dicts = static_cast<vrlDictionary**>(old.value);
        for (vrlDictionary** d = dicts; *d != nullptr; ++d) {
            if (!holds_dict(now, *d)) {
                vrl_dict_destroy(*d);
            }
        }
        std::free(dicts);
        return;
    }
    release_value(old);
}

// ---------------------------------------------------------------------------
// Chains
// ---------------------------------------------------------------------------

bool usable(const vrlDictionary* dict) {
    return dict != nullptr && dict->table != nullptr;
}

bool is_private(const vrlDictTable* table) {
    return (table->flags & VRL_DICT_PRIVATE) != 0;
}

// The buckets a walk visits, as a bit set: those that had nodes when the walk
// began. Each visited chain is still read under its bucket's lock in a shared
// dictionary; a bucket that another thread fills after the bit set was read is
// passed over, as it would be had that put come after the whole walk.
uint32_t walked_buckets(const vrlDictTable* table) {
    return table->used.load(is_private(table) ? std::memory_order_relaxed
                                              : std::memory_order_acquire);
}

// Marks bucket index as filled or emptied; the caller holds its lock.
void mark_bucket(vrlDictTable* table, uint32_t index, bool filled) {
    const uint32_t bit = 1u << index;
    if (is_private(table)) {
        const uint32_t used = table->used.load(std::memory_order_relaxed);
        table->used.store(filled ? used | bit : used & ~bit, std::memory_order_relaxed);
    } else if (filled) {
        table->used.fetch_or(bit, std::memory_order_release);
    } else {
        table->used.fetch_and(~bit, std::memory_order_release);
    }
}

// The lowest bucket of a set, in bucket order 0 to 31.
uint32_t lowest_bucket(uint32_t set) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<uint32_t>(__builtin_ctz(set));
#else
    uint32_t index = 0;
    while ((set & 1u) == 0) {
        set >>= 1;
        ++index;
    }
    return index;
#endif
}

// djb2 of key (as vrl_dict_hash) and its length, in one pass.
uint32_t hash_with_length(const char* key, size_t* length) {
    uint32_t h = 5381;
    const char* p = key;
    for (; *p != '\0'; ++p) {
        h = h * 33u + static_cast<unsigned char>(*p);
    }
    *length = static_cast<size_t>(p - key);
    return h;
}

// The node of key in a chain: equal hash first, then equal key text. Caller holds
// the bucket's lock.
vrlDictNode* find_node(vrlDictNode* head, uint32_t hash, const char* key) {
    for (vrlDictNode* node = head; node != nullptr; node = node->next) {
        if (node->hash == hash && std::strcmp(node->entry.key, key) == 0) {
            return node;
        }
    }
    return nullptr;
}

void free_node(vrlDictNode* node) {
    release_value(StoredValue{node->entry.value, node->entry.type, node->holder});
    give_back(node);
}

// Memory for a node block of bytes: carved from a private dictionary's pool while
// it has carved less than kPoolLimit, else from the heap; *pooled tells which.
// Null when out of memory.
void* node_memory(vrlDictTable* table, size_t bytes, bool* pooled) {
    *pooled = false;
    constexpr size_t kAlign = alignof(vrlDictNode);
    const size_t need = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (!is_private(table) || table->poolCarved + need > kPoolLimit) {
        return std::malloc(bytes);
    }
    if (static_cast<size_t>(table->poolEnd - table->poolNext) < need) {
        size_t size = table->poolCarved < kPoolBlockMin ? kPoolBlockMin : table->poolCarved;
        size = size > kPoolBlockMax ? kPoolBlockMax : size;
        size = size < need ? need : size;
        auto* block = static_cast<PoolBlock*>(std::malloc(sizeof(PoolBlock) + size));
        if (block == nullptr) {
            return nullptr;
        }
        block->next = table->poolBlocks;
        block->size = size;
        table->poolBlocks = block;
        table->poolNext = reinterpret_cast<char*>(block + 1);
        table->poolEnd = table->poolNext + size;
    }
    void* memory = table->poolNext;
    table->poolNext += need;
    table->poolCarved += need;
    *pooled = true;
    return memory;
}

// Gives a table's pool blocks back; every node carved from them is gone.
void free_pool(vrlDictTable* table) {
    for (PoolBlock* block = table->poolBlocks; block != nullptr;) {
        PoolBlock* next = block->next;
        std::free(block);
        block = next;
    }
    table->poolBlocks = nullptr;
    table->poolNext = nullptr;
    table->poolEnd = nullptr;
}

// A value as vrl_dict_put receives it, ready for insert_stored: the stored form of
// arrays, dictionaries and pointers (make_stored), or the text of a string, or
// the number of a scalar, which the insertion places into the node.
struct PutValue {
    StoredValue stored;
    const char* text = nullptr;  // strings: the text to copy (null: a null string)
    size_t textLength = 0;
    int32_t integer = 0;  // VRL_TYPE_INT, VRL_TYPE_BOOL
    double real = 0.0;    // VRL_TYPE_DOUBLE
};

// Sets the stored value of node to v, whose text (for strings) is at text inside
// block (null when block is node itself).
void place_value(vrlDictNode* node, const PutValue& v, char* text, vrlDictNode* block) {
    node->entry.type = v.stored.type;
    node->holder = nullptr;
    switch (code(v.stored.type)) {
        case kInt:
        case kBool:
            node->cell.integer = v.integer;
            node->entry.value = &node->cell.integer;
            return;
        case kDouble:
            node->cell.real = v.real;
            node->entry.value = &node->cell.real;
            return;
        case kString:
            node->entry.value = v.text != nullptr ? text : nullptr;
            node->holder = v.text != nullptr ? block : nullptr;
            return;
        default:
            node->entry.value = v.stored.value;
            return;
    }
}

// Inserts or replaces key with v, whose stored form is kept on success and
// discarded on failure. The node is made before the lock is taken, holding the
// key and a string's text: linked when the key is new; when it replaces, the
// scalar goes into the existing node's cell and the text stays in the new block,
// which the existing node then holds.
int insert_stored(vrlDictionary* dict, const char* key, const PutValue& v) {
    size_t keyLength = 0;
    const uint32_t hash = hash_with_length(key, &keyLength);
    vrlDictTable* table = dict->table;
    const uint32_t index = hash % VRL_DICT_BUCKETS;
    vrlDictNode*& head = table->heads[index];

    const bool hasText = code(v.stored.type) == kString && v.text != nullptr;
    const size_t textBytes = hasText ? v.textLength + 1 : 0;
    if (keyLength > kMaxKeyLength) {
        discard_stored(v.stored);
        return -1;
    }
    const size_t nodeBytes = sizeof(vrlDictNode) + keyLength + 1 + textBytes;
    bool pooled = false;
    auto* node = static_cast<vrlDictNode*>(node_memory(table, nodeBytes, &pooled));
    if (node == nullptr) {
        discard_stored(v.stored);
        return -1;
    }
    node->pooled = pooled ? 1u : 0u;
    char* keyCopy = reinterpret_cast<char*>(node + 1);
    std::memcpy(keyCopy, key, keyLength + 1);
    char* text = keyCopy + keyLength + 1;
    if (hasText) {
        if (v.textLength > 0) {
            std::memcpy(text, v.text, v.textLength);
        }
        text[v.textLength] = '\0';
    }

    StoredValue old{nullptr, VRL_TYPE_NULL};
    bool replaced = false;
    {
        vrlLockGuard hold(dict_platform(), bucket_lock(table, index));
        vrlDictNode* found = find_node(head, hash, key);
        if (found != nullptr) {
            old = StoredValue{found->entry.value, found->entry.type, found->holder};
            place_value(found, v, text, node);
            replaced = true;
        } else {
            node->hash = hash;
            node->keyLength = static_cast<uint32_t>(keyLength) & kMaxKeyLength;
            node->entry.key = keyCopy;
            place_value(node, v, text, nullptr);
            node->next = head;
            head = node;
            if (node->next == nullptr) {
                mark_bucket(table, index, true);
            }
        }
    }
    if (replaced) {
        if (!hasText) {
            give_back(node);  // a new text keeps its block as the holder
        }
        release_replaced(old, v.stored);
    }
    return 1;
}

// Runs visit(entry) under the bucket lock of key; false when key is absent.
template <typename Visit>
bool with_entry(const vrlDictionary* dict, const char* key, Visit visit) {
    if (!usable(dict) || key == nullptr) {
        return false;
    }
    const uint32_t hash = vrl_dict_hash(key);
    const uint32_t index = hash % VRL_DICT_BUCKETS;
    const vrlDictTable* table = dict->table;
    vrlLockGuard hold(dict_platform(), bucket_lock(table, index));
    vrlDictNode* node = find_node(table->heads[index], hash, key);
    if (node == nullptr) {
        return false;
    }
    visit(node->entry);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Platform pointers and memory
// ---------------------------------------------------------------------------

void vrl_dict_set_platform(Velmora::IPlatform* platform) {
    vrl_runtime::dictPlatform.store(platform, std::memory_order_release);
}

void vrl_queue_set_platform(Velmora::IPlatform* platform) {
    vrl_runtime::queuePlatform.store(platform, std::memory_order_release);
}

void vrl_free(void* p) {
    std::free(p);
}

bool vrl_dict_put_owned(vrlDictionary* parent, const char* key, vrlDictPtr& child) {
    if (child == nullptr || vrl_dict_put_dict(parent, key, child.get()) != 1) {
        return false;
    }
    static_cast<void>(child.release());
    return true;
}

char* vrl_strdup(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, text, size);
    }
    return copy;
}

uint32_t vrl_dict_hash(const char* key) {
    uint32_t h = 5381;
    for (const char* p = key; *p != '\0'; ++p) {
        h = h * 33u + static_cast<unsigned char>(*p);
    }
    return h;
}

// ---------------------------------------------------------------------------
// Dictionary
// ---------------------------------------------------------------------------

vrlDictionary* vrl_dict_create() {
    return vrl_dict_create_flags(VRL_DICT_SHARED);
}

vrlDictionary* vrl_dict_create_flags(uint32_t flags) {
    const uint32_t kept = flags & VRL_DICT_PRIVATE;
    const bool shared = (kept & VRL_DICT_PRIVATE) == 0;
    // Handle, table and locks (or the pool's first room) are one block; the
    // destroy frees them together. The pool's room needs no zeroing.
    void* memory =
        shared ? std::calloc(1, sizeof(SharedDictBlock)) : std::malloc(sizeof(PrivateDictBlock));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* block = static_cast<DictBlock*>(memory);
    vrlDictionary* dict = &block->handle;
    vrlDictTable* table = &block->table;
    if (shared) {
        table->locks = static_cast<SharedDictBlock*>(memory)->locks;
    } else {
        std::memset(memory, 0, sizeof(DictBlock));
        auto* own = static_cast<PrivateDictBlock*>(memory);
        table->poolNext = own->pool;
        table->poolEnd = own->pool + kInlinePool;
    }
    if (shared && !table_make_locks(table)) {
        std::free(block);
        return nullptr;
    }
    table->bucketCount = VRL_DICT_BUCKETS;
    table->flags = kept;
    dict->table = table;
    return dict;
}

void vrl_dict_make_private(vrlDictionary* dict) {
    if (!usable(dict)) {
        return;
    }
    vrlDictTable* table = dict->table;
    if (!is_private(table)) {
        table_drop_locks(table);
        table->locks = nullptr;
        table->flags |= VRL_DICT_PRIVATE;
    }
    for (uint32_t set = walked_buckets(table); set != 0; set &= set - 1) {
        for (vrlDictNode* node = table->heads[lowest_bucket(set)]; node != nullptr;
             node = node->next) {
            if (node->entry.type == VRL_TYPE_DICT) {
                vrl_dict_make_private(static_cast<vrlDictionary*>(node->entry.value));
            } else if (code(node->entry.type) == kDictArray) {
                for (auto** d = static_cast<vrlDictionary**>(node->entry.value); *d != nullptr;
                     ++d) {
                    vrl_dict_make_private(*d);
                }
            }
        }
    }
}

bool vrl_dict_is_private(const vrlDictionary* dict) {
    return usable(dict) && (dict->table->flags & VRL_DICT_PRIVATE) != 0;
}

void vrl_dict_destroy(vrlDictionary* dict) {
    if (dict == nullptr) {
        return;
    }
    vrlDictTable* table = dict->table;
    if (table != nullptr) {
        for (uint32_t set = walked_buckets(table); set != 0; set &= set - 1) {
            const uint32_t i = lowest_bucket(set);
            vrlDictNode* node = nullptr;
            if (is_private(table)) {
                node = table->heads[i];
                table->heads[i] = nullptr;
            } else {
                vrlLockGuard hold(dict_platform(), bucket_lock(table, i));
                node = table->heads[i];
                table->heads[i] = nullptr;
            }
            while (node != nullptr) {
                vrlDictNode* next = node->next;
                free_node(node);
                node = next;
            }
        }
        if (!is_private(table)) {
            table_drop_locks(table);
        }
        free_pool(table);
    }
    // A handle made by vrl_dict_create_flags is the start of its block (with the
    // table); a handle without a table is freed alone.
    std::free(dict);
}

int vrl_dict_put(vrlDictionary* dict, const char* key, const void* value, vrlValueType type) {
    if (!usable(dict) || key == nullptr) {
        return -1;
    }
    PutValue v;
    v.stored = StoredValue{nullptr, type};
    if (!make_stored(value, type, &v.stored)) {
        return -1;
    }
    switch (code(v.stored.type)) {
        case kString:
            v.text = static_cast<const char*>(value);
            v.textLength = v.text != nullptr ? std::strlen(v.text) : 0;
            break;
        case kInt:
        case kBool:
            v.integer = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
            break;
        case kDouble:
            v.real = *static_cast<const double*>(value);
            break;
        default:
            break;
    }
    return insert_stored(dict, key, v);
}

int vrl_dict_put_string_n(vrlDictionary* dict, const char* key, const char* text, size_t length) {
    if (!usable(dict) || key == nullptr || (text == nullptr && length > 0)) {
        return -1;
    }
    PutValue v;
    v.stored = StoredValue{nullptr, VRL_TYPE_STRING};
    v.text = text != nullptr ? text : "";
    v.textLength = length;
    return insert_stored(dict, key, v);
}

int vrl_dict_put_string(vrlDictionary* dict, const char* key, const char* value) {
    return vrl_dict_put(dict, key, value, VRL_TYPE_STRING);
}

int vrl_dict_put_int(vrlDictionary* dict, const char* key, int32_t value) {
    return vrl_dict_put(dict, key, reinterpret_cast<const void*>(static_cast<intptr_t>(value)),
                        VRL_TYPE_INT);
}

int vrl_dict_put_bool(vrlDictionary* dict, const char* key, bool value) {
    return vrl_dict_put(dict, key, reinterpret_cast<const void*>(static_cast<intptr_t>(value)),
                        VRL_TYPE_BOOL);
}

int vrl_dict_put_double(vrlDictionary* dict, const char* key, double value) {
    return vrl_dict_put(dict, key, &value, VRL_TYPE_DOUBLE);
}

int vrl_dict_put_dict(vrlDictionary* dict, const char* key, vrlDictionary* value) {
    return vrl_dict_put(dict, key, value, VRL_TYPE_DICT);
}

void* vrl_dict_get(const vrlDictionary* dict, const char* key) {
    void* value = nullptr;
    with_entry(dict, key, [&](const vrlDictEntry& entry) { value = entry.value; });
    return value;
}

vrlValueType vrl_dict_get_type(const vrlDictionary* dict, const char* key, bool* found) {
    vrlValueType type = VRL_TYPE_NULL;
    const bool present =
        with_entry(dict, key, [&](const vrlDictEntry& entry) { type = entry.type; });
    if (found != nullptr) {
        *found = present;
    }
    return type;
}

const char* vrl_dict_get_string(const vrlDictionary* dict, const char* key) {
    const char* text = nullptr;
    with_entry(dict, key, [&](const vrlDictEntry& entry) {
        if (entry.type == VRL_TYPE_STRING) {
            text = static_cast<const char*>(entry.value);
        }
    });
    return text;
}

bool vrl_dict_get_int(const vrlDictionary* dict, const char* key, int32_t* out) {
    bool ok = false;
    with_entry(dict, key, [&](const vrlDictEntry& entry) {
        if ((entry.type == VRL_TYPE_INT || entry.type == VRL_TYPE_BOOL) && entry.value != nullptr) {
            if (out != nullptr) {
                *out = *static_cast<const int32_t*>(entry.value);
            }
            ok = true;
        }
    });
    return ok;
}

bool vrl_dict_get_double(const vrlDictionary* dict, const char* key, double* out) {
    bool ok = false;
    with_entry(dict, key, [&](const vrlDictEntry& entry) {
        if (entry.type == VRL_TYPE_DOUBLE && entry.value != nullptr) {
            if (out != nullptr) {
                *out = *static_cast<const double*>(entry.value);
            }
            ok = true;
        }
    });
    return ok;
}

void vrl_dict_remove(vrlDictionary* dict, const char* key) {
    if (!usable(dict) || key == nullptr) {
        return;
    }
    const uint32_t hash = vrl_dict_hash(key);
    const uint32_t index = hash % VRL_DICT_BUCKETS;
    vrlDictTable* table = dict->table;
    vrlDictNode* removed = nullptr;
    {
        vrlLockGuard hold(dict_platform(), bucket_lock(table, index));
        for (vrlDictNode** link = &table->heads[index]; *link != nullptr; link = &(*link)->next) {
            vrlDictNode* node = *link;
            if (node->hash == hash && std::strcmp(node->entry.key, key) == 0) {
                *link = node->next;
                removed = node;
                break;
            }
        }
        if (removed != nullptr && table->heads[index] == nullptr) {
            mark_bucket(table, index, false);
        }
    }
    if (removed != nullptr) {
        free_node(removed);
    }
}

int vrl_dict_count(const vrlDictionary* dict) {
    if (!usable(dict)) {
        return 0;
    }
    const vrlDictTable* table = dict->table;
    int count = 0;
    for (uint32_t set = walked_buckets(table); set != 0; set &= set - 1) {
        const uint32_t i = lowest_bucket(set);
        vrlLockGuard hold(dict_platform(), bucket_lock(table, i));
        for (const vrlDictNode* node = table->heads[i]; node != nullptr; node = node->next) {
            ++count;
        }
    }
    return count;
}

vrlDictEntry** vrl_dict_entries(const vrlDictionary* dict, int* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (!usable(dict)) {
        return nullptr;
    }
    const vrlDictTable* table = dict->table;
    // Chains may change while the buckets are visited one after the other, so the
    // array grows as needed and the result says what was actually copied.
    size_t capacity = 16;
    auto** entries = alloc_array<vrlDictEntry*>(capacity);
    if (entries == nullptr) {
        return nullptr;
    }
    size_t n = 0;
    bool failed = false;
    for (uint32_t set = walked_buckets(table); set != 0 && !failed; set &= set - 1) {
        const uint32_t i = lowest_bucket(set);
        vrlLockGuard hold(dict_platform(), bucket_lock(table, i));
        for (vrlDictNode* node = table->heads[i]; node != nullptr; node = node->next) {
            if (n == capacity) {
                auto** grown = static_cast<vrlDictEntry**>(
                    std::realloc(entries, 2 * capacity * sizeof(vrlDictEntry*)));
                if (grown == nullptr) {
                    failed = true;
                    break;
                }
                entries = grown;
                capacity *= 2;
            }
            entries[n++] = &node->entry;
        }
    }
    if (failed || n == 0) {
        std::free(entries);
        return nullptr;
    }
    if (count != nullptr) {
        *count = static_cast<int>(n);
    }
    return entries;
}

int vrl_dict_visit(const vrlDictionary* dict, vrlDictVisitor visit, void* context) {
    if (!usable(dict) || visit == nullptr) {
        return -1;
    }
    const vrlDictTable* table = dict->table;
    if (is_private(table)) {
        for (uint32_t set = walked_buckets(table); set != 0; set &= set - 1) {
            for (const vrlDictNode* node = table->heads[lowest_bucket(set)]; node != nullptr;
                 node = node->next) {
                visit(context, &node->entry, node->keyLength);
            }
        }
        return 0;
    }
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(dict, &count);
    if (entries == nullptr) {
        return vrl_dict_count(dict) > 0 ? -1 : 0;
    }
    for (int i = 0; i < count; ++i) {
        const void* start =
            reinterpret_cast<const char*>(entries[i]) - offsetof(vrlDictNode, entry);
        const auto* node = static_cast<const vrlDictNode*>(start);
        visit(context, entries[i], node->keyLength);
    }
    std::free(entries);
    return 0;
}

vrlDictionary* vrl_dict_clone(const vrlDictionary* dict) {
    return vrl_dict_clone_flags(dict, VRL_DICT_SHARED);
}

vrlDictionary* vrl_dict_clone_flags(const vrlDictionary* dict, uint32_t flags) {
    vrlDictionary* clone = vrl_dict_create_flags(flags);
    if (clone != nullptr) {
        vrl_dict_copy_into(clone, dict);
    }
    return clone;
}

void vrl_dict_copy_into(vrlDictionary* target, const vrlDictionary* source) {
    if (!usable(target) || !usable(source)) {
        return;
    }
    const uint32_t flags = target->table->flags;
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(source, &count);
    for (int i = 0; i < count; ++i) {
        const vrlDictEntry* e = entries[i];
        switch (code(e->type)) {
            case kNull:
            case kString:
            case kDouble:
            case kStringArray:
            case kIntArray:
                vrl_dict_put(target, e->key, e->value, e->type);
                break;
            case kInt:
            case kBool:
                vrl_dict_put(target, e->key,
                             reinterpret_cast<const void*>(
                                 static_cast<intptr_t>(*static_cast<const int32_t*>(e->value))),
                             e->type);
                break;
            case kDict: {
                const auto* nested = static_cast<const vrlDictionary*>(e->value);
                vrlDictionary* clone =
                    nested != nullptr ? vrl_dict_clone_flags(nested, flags) : nullptr;
                if (nested != nullptr && clone == nullptr) {
                    break;
                }
                if (vrl_dict_put(target, e->key, clone, VRL_TYPE_DICT) != 1) {
                    vrl_dict_destroy(clone);
                }
                break;
            }
            case kDictArray: {
                auto* const* dicts = static_cast<vrlDictionary* const*>(e->value);
                size_t n = 0;
                while (dicts[n] != nullptr) {
                    ++n;
                }
                auto** clones = static_cast<vrlDictionary**>(std::calloc(n + 1, sizeof(void*)));
                bool complete = clones != nullptr;
                for (size_t j = 0; complete && j < n; ++j) {
                    clones[j] = vrl_dict_clone_flags(dicts[j], flags);
                    complete = clones[j] != nullptr;
                }
                if (!complete || vrl_dict_put(target, e->key, clones, type_of(kDictArray)) != 1) {
                    for (size_t j = 0; clones != nullptr && clones[j] != nullptr; ++j) {
                        vrl_dict_destroy(clones[j]);
                    }
                }
                std::free(clones);
                break;
            }
            default:  // borrowed pointers, arrays of bools, doubles and pointers: left out
                break;
        }
    }
    std::free(entries);
}

int vrl_dict_merge_strings(vrlDictionary* current, const vrlDictionary* incoming,
                           vrlDictionary* oldValues, vrlDictionary* newValues) {
    if (!usable(current) || !usable(incoming) || oldValues == nullptr || newValues == nullptr) {
        return 0;
    }
    int changed = 0;
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(incoming, &count);
    for (int i = 0; i < count; ++i) {
        const vrlDictEntry* e = entries[i];
        if (e->type != VRL_TYPE_STRING || e->value == nullptr) {
            continue;
        }
        const auto* now = static_cast<const char*>(e->value);
        const char* old = vrl_dict_get_string(current, e->key);
        if (old == nullptr) {
            vrl_dict_put_string(current, e->key, now);
            vrl_dict_put_string(newValues, e->key, now);
            changed = 1;
        } else if (std::strcmp(old, now) != 0) {
            // The old text is copied before the put into current releases it.
            vrl_dict_put_string(oldValues, e->key, old);
            vrl_dict_put_string(newValues, e->key, now);
            vrl_dict_put_string(current, e->key, now);
            changed = 1;
        }
    }
    std::free(entries);
    return changed;
}

// ---------------------------------------------------------------------------
// Queue
// ---------------------------------------------------------------------------

void vrl_queue_create(vrlQueue** out, int capacity) {
    if (out == nullptr) {
        return;
    }
    const int32_t slots = capacity < 1 ? 0 : capacity;
    auto* queue = static_cast<vrlQueue*>(std::calloc(1, sizeof(vrlQueue)));
    auto* record = static_cast<vrlQueueRecord*>(std::calloc(1, sizeof(vrlQueueRecord)));
    void** items = slots > 0
                       ? static_cast<void**>(std::calloc(static_cast<size_t>(slots), sizeof(void*)))
                       : nullptr;
    void* lock = nullptr;
    IPlatform* maker = queue_platform();
    if (queue == nullptr || record == nullptr || (slots > 0 && items == nullptr) ||
        !make_lock(maker, &lock)) {
        std::free(queue);
        std::free(record);
        std::free(items);
        return;
    }
    record->lock = lock;
    record->lockPlatform = maker;
    record->items = items;
    record->count = 0;
    record->head = -1;
    record->tail = -1;
    record->capacity = slots;
    queue->record = record;
    *out = queue;
}

int vrl_queue_push(vrlQueue* queue, void* item) {
    if (queue == nullptr || queue->record == nullptr) {
        return VRL_QUEUE_NO_RECORD;
    }
    vrlQueueRecord* r = queue->record;
    vrlLockGuard hold(queue_platform(), r->lock);
    if (r->items == nullptr || r->capacity < 1) {
        return VRL_QUEUE_NO_RECORD;
    }
    if (r->count >= r->capacity) {
        return VRL_QUEUE_FULL;
    }
    r->tail = (r->tail + 1) % r->capacity;
    r->items[r->tail] = item;
    ++r->count;
    return VRL_QUEUE_OK;
}

namespace {

// The slot of the oldest item, or -1 when there is none. Caller holds the lock.
int32_t oldest_slot(const vrlQueueRecord* r) {
    if (r->items == nullptr || r->count <= 0 || r->head < -1 || r->head >= r->capacity) {
        return -1;
    }
    return (r->head + 1) % r->capacity;
}

void reset(vrlQueueRecord* r) {
    r->count = 0;
    r->head = -1;
    r->tail = -1;
}

}  // namespace

void* vrl_queue_pop(vrlQueue* queue) {
    if (queue == nullptr || queue->record == nullptr) {
        return nullptr;
    }
    vrlQueueRecord* r = queue->record;
    vrlLockGuard hold(queue_platform(), r->lock);
    const int32_t slot = oldest_slot(r);
    if (slot < 0) {
        return nullptr;
    }
    --r->count;
    r->head = slot;
    return r->items[slot];
}

void* vrl_queue_peek(vrlQueue* queue) {
    if (queue == nullptr || queue->record == nullptr) {
        return nullptr;
    }
    vrlQueueRecord* r = queue->record;
    vrlLockGuard hold(queue_platform(), r->lock);
    const int32_t slot = oldest_slot(r);
    return slot < 0 ? nullptr : r->items[slot];
}

int vrl_queue_count(vrlQueue* queue) {
    if (queue == nullptr || queue->record == nullptr) {
        return 0;
    }
    vrlQueueRecord* r = queue->record;
    vrlLockGuard hold(queue_platform(), r->lock);
    return r->count;
}

void vrl_queue_clear(vrlQueue* queue) {
    if (queue == nullptr || queue->record == nullptr) {
        return;
    }
    vrlQueueRecord* r = queue->record;
    vrlLockGuard hold(queue_platform(), r->lock);
    if (r->count >= 1) {
        reset(r);
    }
}

void** vrl_queue_drain(vrlQueue* queue, int* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (queue == nullptr || queue->record == nullptr) {
        return nullptr;
    }
    vrlQueueRecord* r = queue->record;
    vrlLockGuard hold(queue_platform(), r->lock);
    const int32_t first = oldest_slot(r);
    if (first < 0) {
        return nullptr;
    }
    auto** items = alloc_array<void*>(static_cast<size_t>(r->count));
    if (items == nullptr) {
        return nullptr;  // out of memory: the items stay queued
    }
    for (int32_t i = 0; i < r->count; ++i) {
        items[i] = r->items[(first + i) % r->capacity];
    }
    if (count != nullptr) {
        *count = r->count;
    }
    reset(r);
    return items;
}

void vrl_queue_destroy(vrlQueue* queue) {
    if (queue == nullptr) {
        return;
    }
    vrlQueueRecord* r = queue->record;
    if (r != nullptr) {
        drop_lock(r->lockPlatform, r->lock);
        std::free(r->items);
        std::free(r);
    }
    std::free(queue);
}
