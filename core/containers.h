// SPDX-License-Identifier: Apache-2.0
// The core's two containers: vrlDictionary and vrlQueue.
//
// vrlDictionary is a string-keyed hash dictionary whose values carry a type code.
// It is also the JSON object model: every heartbeat, event and reply is one.
//   Buckets: always 32; a key's bucket is its djb2 hash mod 32.
//   Identity: two keys are the same entry when hash and key text are equal.
//   Iteration order (snapshots, copies, JSON output): buckets 0 to 31, and within
//   a bucket newest insertion first; replacing a value keeps the entry's place.
//   The member order of all JSON on the wire follows from this rule alone.
//   Release by type: strings, number cells, number arrays and string arrays are
//   freed; nested dictionaries (and arrays of them) are destroyed; borrowed
//   pointers (and arrays of them) are never touched.
//   Shared or private: a dictionary has a platform lock per bucket unless it is
//   made private (VRL_DICT_PRIVATE), for a document that one thread builds.
//
// vrlQueue is a bounded FIFO of pointers that never grows and never releases its
// items: their owner does.
//
// Both containers lock through IPlatform with the process-wide platform pointers
// below (kept in the runtime, runtime.h); while a pointer is unset, locking is
// skipped. vrl_client_init sets them.
//
// A container gets its locks when it is made, never later: one made before
// vrl_client_init (or after vrl_client_cleanup), while no platform is installed,
// has no locks for its whole life and runs unlocked even once a client is
// initialised. Such a container must not be shared between threads; everything
// the core shares is made while a client is initialised. (vrl/dictionary.h says
// the same to applications.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "vrl/dictionary.h"

// Number of buckets of every dictionary.
constexpr uint32_t VRL_DICT_BUCKETS = 32;

struct vrlDictTable;

// The dictionary handle (opaque to applications); its table is private to
// containers.cpp.
struct vrlDictionary {
    vrlDictTable* table;
};

// One entry as handed out by vrl_dict_entries. Owned by the dictionary.
struct vrlDictEntry {
    char* key;          // owned copy of the key text
    void* value;        // stored form of the value (see vrlValueType)
    vrlValueType type;  // type code of value
};

// ---------------------------------------------------------------------------
// Platform pointers
// ---------------------------------------------------------------------------

// Locking and unlocking read the pointer of its kind at the time they run (and are
// skipped while none is installed). A container remembers the platform that made
// its locks and destroys them through that one, also after the pointer was cleared
// or replaced: the application may destroy a container made while the client ran
// (the tags of its metadata record) after client cleanup, as long as the platform
// still exists. Any thread may call these.

// Installs (or clears, with null) the platform used for dictionary locks.
void vrl_dict_set_platform(Velmora::IPlatform* platform);
// Installs (or clears, with null) the platform used for queue locks.
void vrl_queue_set_platform(Velmora::IPlatform* platform);

// ---------------------------------------------------------------------------
// Dictionary
// ---------------------------------------------------------------------------

// Creation flags of vrl_dict_create_flags and vrl_dict_clone_flags.
//   VRL_DICT_SHARED: a platform lock per bucket, as vrl_dict_create makes it.
//   VRL_DICT_PRIVATE: no locks at all. For a document under construction that
//     one thread owns at a time (a heartbeat or event being built, a reply being
//     read): it may be handed to another thread through a queue or a lock, but
//     two threads never call its operations at the same time (a pending-heartbeat
//     record, always used under its session's state lock, is one). The
//     dictionaries that threads share (session table, tags) stay shared.
//     Its members are carved from a pool that goes back with the dictionary: a
//     replaced or removed member's memory is kept until then (at most 64 KiB a
//     dictionary; later members take their memory one by one again).
constexpr uint32_t VRL_DICT_SHARED = 0;
constexpr uint32_t VRL_DICT_PRIVATE = 1;

// vrl_dict_create with explicit creation flags (unknown bits are ignored).
vrlDictionary* vrl_dict_create_flags(uint32_t flags);

// True for a dictionary made with VRL_DICT_PRIVATE.
bool vrl_dict_is_private(const vrlDictionary* dict);

// Makes a shared dictionary, and the shared dictionaries nested in it, private:
// their bucket locks are destroyed now. For a dictionary that one owner has taken
// over (the attributes an event takes): no other thread may use it any more.
// Entries and their order stay as they are. Null and private ones are harmless.
void vrl_dict_make_private(vrlDictionary* dict);

// Snapshot of the entries in iteration order, sized from what was copied, in
// *count. The array is the caller's to free with vrl_free; the entries stay the
// dictionary's. Null with *count 0 when empty or out of memory.
vrlDictEntry** vrl_dict_entries(const vrlDictionary* dict, int* count);

// Called by vrl_dict_visit for each entry, with the length of its key.
using vrlDictVisitor = void (*)(void* context, const vrlDictEntry* entry, size_t keyLength);

// Calls visit for every entry in iteration order. A private dictionary is walked
// in place; a shared one through a snapshot, as vrl_dict_entries takes it. The
// dictionary must not change meanwhile. 0 when done; -1 when dict has no usable
// table, or a shared dictionary with entries could not be snapshot (out of
// memory; nothing is visited then).
int vrl_dict_visit(const vrlDictionary* dict, vrlDictVisitor visit, void* context);

// A deep copy (vrl_dict_copy_into into a new dictionary), owned by the caller.
vrlDictionary* vrl_dict_clone(const vrlDictionary* dict);

// A deep copy made with the given creation flags (nested copies get them too).
vrlDictionary* vrl_dict_clone_flags(const vrlDictionary* dict, uint32_t flags);

// Puts a deep copy of every source entry into target, in source order. Borrowed
// pointers and arrays of bools, doubles or pointers are left out. Copies of
// nested dictionaries are made with the target's creation flags.
void vrl_dict_copy_into(vrlDictionary* target, const vrlDictionary* source);

// Applies the string entries of incoming to current, recording replaced values
// in oldValues and new ones in newValues. 1 when anything changed, else 0; 0 at
// once when current, incoming, oldValues or newValues is null. Entries of incoming
// that are not (non-null) strings are ignored; an entry of current that is not a
// string counts as absent and is replaced.
int vrl_dict_merge_strings(vrlDictionary* current, const vrlDictionary* incoming,
                           vrlDictionary* oldValues, vrlDictionary* newValues);

// The djb2 hash of a NUL-terminated key.
uint32_t vrl_dict_hash(const char* key);

// ---------------------------------------------------------------------------
// Queue
// ---------------------------------------------------------------------------

struct vrlQueueRecord;

// A queue handle; its record is private to containers.cpp.
struct vrlQueue {
    vrlQueueRecord* record;
};

// Push results.
constexpr int VRL_QUEUE_OK = 0;
constexpr int VRL_QUEUE_FULL = 2;
constexpr int VRL_QUEUE_NO_RECORD = 3;

// Stores a new queue in *out (capacity below 1 makes a queue of capacity 0 that
// refuses every push). When an allocation fails, or the installed platform cannot
// make the lock, *out is left as it was. Made while no platform is installed, the
// queue has no lock. Any thread may call every queue operation.
void vrl_queue_create(vrlQueue** out, int capacity);

// Adds item at the tail: VRL_QUEUE_OK, VRL_QUEUE_FULL (contents kept) or
// VRL_QUEUE_NO_RECORD (no queue or no slots).
int vrl_queue_push(vrlQueue* queue, void* item);

// Removes and returns the oldest item; null when empty.
void* vrl_queue_pop(vrlQueue* queue);

// The oldest item without removing it; null when empty.
void* vrl_queue_peek(vrlQueue* queue);

// Number of queued items; 0 without a queue.
int vrl_queue_count(vrlQueue* queue);

// Forgets every item (they are not released).
void vrl_queue_clear(vrlQueue* queue);

// All items, oldest first, in a new array of exactly *count pointers owned by the
// caller (vrl_free); the queue is emptied in the same hold of its lock. Null with
// *count 0 when empty, and when out of memory (the items then stay queued).
void** vrl_queue_drain(vrlQueue* queue, int* count);

// Destroys the lock, slots, record and handle; items are not released. Null is
// harmless.
void vrl_queue_destroy(vrlQueue* queue);

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// An owned copy of text (vrl_free), or null when text is null or out of memory.
char* vrl_strdup(const char* text);

// ---------------------------------------------------------------------------
// Owning pointers
// ---------------------------------------------------------------------------

struct vrlDictDeleter {
    void operator()(vrlDictionary* dict) const { vrl_dict_destroy(dict); }
};
// An owned dictionary; release() hands it over (to a parent dictionary, a queue).
using vrlDictPtr = std::unique_ptr<vrlDictionary, vrlDictDeleter>;

struct vrlFreeDeleter {
    void operator()(void* p) const { vrl_free(p); }
};
// Memory the core hands out (texts, snapshots, drains), freed with vrl_free.
template <typename T>
using vrlFreePtr = std::unique_ptr<T, vrlFreeDeleter>;

// Puts child under key in parent: on success parent owns it and child is
// released, otherwise child still owns it (and frees it). True when put; false
// for a null child.
bool vrl_dict_put_owned(vrlDictionary* parent, const char* key, vrlDictPtr& child);
