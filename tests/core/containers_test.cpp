// SPDX-License-Identifier: Apache-2.0
// Tests of vrlDictionary and vrlQueue: bucket and iteration order, key identity,
// release by type, snapshots, copies, string merging, private dictionaries, the
// bounded queue, lock bookkeeping and two threads racing on one key.
#include "core/containers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/lock_counting_platform.h"

namespace {

// Every test runs with a platform installed and checks at the end that each lock
// made was destroyed again.
class ContainersTest : public ::testing::Test {
  protected:
    // Installed before the test body, so that dictionaries and queues created there take their
    // locks from the counting platform.
    void SetUp() override {
        vrl_dict_set_platform(&platform_);
        vrl_queue_set_platform(&platform_);
    }
    // Holders in the test body are gone by now, so a lock still live belongs to something that was
    // not destroyed. Uninstalling the platform first does not upset the count, since locks go back
    // to the platform that made them.
    void TearDown() override {
        vrl_dict_set_platform(nullptr);
        vrl_queue_set_platform(nullptr);
        EXPECT_EQ(platform_.live(), 0) << "locks leaked";
    }

    LockCountingPlatform platform_;
};

// Destroys a dictionary at the end of a scope.
struct DictHolder {
    // Created with the platform installed at that moment. The pointer is open to change: the clone
    // test destroys this dictionary and puts the clone in its place. Copying is forbidden because
    // two holders would destroy the same dictionary twice.
    vrlDictionary* dict = vrl_dict_create();
    DictHolder() = default;
    DictHolder(const DictHolder&) = delete;
    DictHolder& operator=(const DictHolder&) = delete;
    ~DictHolder() { vrl_dict_destroy(dict); }
    vrlDictionary* operator->() const { return dict; }
    // Lets a holder be passed straight to the vrl_dict functions.
    operator vrlDictionary*() const { return dict; }
};

// Destroys a queue at the end of a scope. The items are not released with it; in these tests they
// are addresses of static integers. If no queue could be created the pointer stays null, which
// destroy accepts.
struct QueueHolder {
    vrlQueue* queue = nullptr;
    explicit QueueHolder(int capacity) { vrl_queue_create(&queue, capacity); }
    QueueHolder(const QueueHolder&) = delete;
    QueueHolder& operator=(const QueueHolder&) = delete;
    ~QueueHolder() { vrl_queue_destroy(queue); }
    operator vrlQueue*() const { return queue; }
};

// The keys in iteration order, which many tests compare directly. They are copied out because the
// snapshot array holds pointers to the dictionary's own entries; freeing the array leaves those
// entries alone. For an empty dictionary the count becomes 0 and the result is empty.
std::vector<std::string> keys_in_order(const vrlDictionary* dict) {
    int count = -1;
    vrlDictEntry** entries = vrl_dict_entries(dict, &count);
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) {
        keys.emplace_back(entries[i]->key);
    }
    vrl_free(entries);
    return keys;
}

// The string entries of a dictionary (other entries fail the test).
std::map<std::string, std::string> strings_of(const vrlDictionary* dict) {
    std::map<std::string, std::string> out;
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(dict, &count);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(entries[i]->type, VRL_TYPE_STRING) << entries[i]->key;
        // The type is tested again because a failed EXPECT goes on, and a cell of another type
        // must not be read as text. A null string is left out of the map.
        if (entries[i]->type == VRL_TYPE_STRING && entries[i]->value != nullptr) {
            out[entries[i]->key] = static_cast<const char*>(entries[i]->value);
        }
    }
    vrl_free(entries);
    return out;
}

// An absent key or a value of another type fails the test but still returns 0, so the caller
// carries on. Truth values are read as integers too.
int32_t int_of(const vrlDictionary* dict, const char* key) {
    int32_t value = 0;
    EXPECT_TRUE(vrl_dict_get_int(dict, key, &value)) << key;
    return value;
}

// ---------------------------------------------------------------------------
// Hash, buckets and order
// ---------------------------------------------------------------------------

TEST_F(ContainersTest, HashIsDjb2) {
    // Each byte turns the hash h into h * 33 + byte, starting from 5381. The empty key therefore
    // gives the start value itself, and "a" gives 177573 + 97 = 177670.
    EXPECT_EQ(vrl_dict_hash(""), 5381u);
    EXPECT_EQ(vrl_dict_hash("a"), 5381u * 33u + 'a');
    EXPECT_EQ(vrl_dict_hash("seq"), 193505678u);
    // Bytes count as unsigned.
    EXPECT_EQ(vrl_dict_hash("\xff"), 5381u * 33u + 0xffu);
}

// The bucket is the hash modulo the 32 buckets: 193505678 % 32 = 14 for "seq". "err" lands in 14
// as well, and the order, removal and thread tests below use that pair whenever they need two keys
// in one bucket.
TEST_F(ContainersTest, WireKeysLandInTheirBuckets) {
    EXPECT_EQ(vrl_dict_hash("seq") % VRL_DICT_BUCKETS, 14u);
    EXPECT_EQ(vrl_dict_hash("rtt") % VRL_DICT_BUCKETS, 31u);
    EXPECT_EQ(vrl_dict_hash("err") % VRL_DICT_BUCKETS, 14u);
    EXPECT_EQ(vrl_dict_hash("sid") % VRL_DICT_BUCKETS, 5u);
    EXPECT_EQ(vrl_dict_hash("st") % VRL_DICT_BUCKETS, 12u);
}

TEST_F(ContainersTest, IteratesBucketsInOrderNewestFirstWithinABucket) {
    DictHolder d;
    ASSERT_NE(d.dict, nullptr);
    // "seq" and "err" share bucket 14, "rtt" is in 31. Iteration goes through the buckets upwards,
    // and inside one bucket the later put comes first, which gives err, seq, rtt.
    vrl_dict_put_int(d, "seq", 1);
    vrl_dict_put_int(d, "rtt", 2);
    vrl_dict_put_int(d, "err", 3);
    EXPECT_EQ(keys_in_order(d), (std::vector<std::string>{"err", "seq", "rtt"}));
    EXPECT_EQ(vrl_dict_count(d), 3);
}

TEST_F(ContainersTest, ReplacementKeepsPlaceAndTakesNewValueAndType) {
    DictHolder d;
    vrl_dict_put_int(d, "seq", 1);
    vrl_dict_put_int(d, "rtt", 2);
    vrl_dict_put_int(d, "err", 3);
    // The entry is changed in place: "seq" stays behind "err", although a removal followed by a
    // new put would move it to the front of its bucket. The value goes from an integer cell to
    // text, so the type has to change with it.
    EXPECT_EQ(vrl_dict_put_string(d, "seq", "again"), 1);
    EXPECT_EQ(keys_in_order(d), (std::vector<std::string>{"err", "seq", "rtt"}));
    EXPECT_EQ(vrl_dict_count(d), 3);
    EXPECT_EQ(vrl_dict_get_type(d, "seq", nullptr), VRL_TYPE_STRING);
    EXPECT_STREQ(vrl_dict_get_string(d, "seq"), "again");
}

TEST_F(ContainersTest, CollidingKeysStayTwoEntries) {
    // 65 * 33 + 98 and 66 * 33 + 65 are both 2243, so these two-letter keys agree in the full hash
    // and not just in the bucket. The lookup has to compare the key texts to tell them apart.
    ASSERT_EQ(vrl_dict_hash("Ab"), vrl_dict_hash("BA"));  // the two keys collide
    DictHolder d;
    vrl_dict_put_string(d, "Ab", "first");
    vrl_dict_put_string(d, "BA", "second");
    EXPECT_EQ(vrl_dict_count(d), 2);
    EXPECT_EQ(keys_in_order(d), (std::vector<std::string>{"BA", "Ab"}));
    EXPECT_STREQ(vrl_dict_get_string(d, "Ab"), "first");
    EXPECT_STREQ(vrl_dict_get_string(d, "BA"), "second");

    vrl_dict_put_string(d, "Ab", "replaced");  // replaces only its own entry
    EXPECT_STREQ(vrl_dict_get_string(d, "Ab"), "replaced");
    EXPECT_STREQ(vrl_dict_get_string(d, "BA"), "second");

    vrl_dict_remove(d, "BA");  // removes only its own entry
    EXPECT_EQ(vrl_dict_count(d), 1);
    EXPECT_STREQ(vrl_dict_get_string(d, "Ab"), "replaced");
    EXPECT_EQ(vrl_dict_get(d, "BA"), nullptr);
}

// ---------------------------------------------------------------------------
// Values and release by type
// ---------------------------------------------------------------------------

TEST_F(ContainersTest, ScalarsAreStoredAsOwnedCells) {
    DictHolder d;
    double pi = 3.25;
    EXPECT_EQ(vrl_dict_put_int(d, "i", -7), 1);
    EXPECT_EQ(vrl_dict_put_bool(d, "b", true), 1);
    EXPECT_EQ(vrl_dict_put(d, "x", &pi, VRL_TYPE_DOUBLE), 1);
    pi = 0.0;  // the dictionary keeps its own copy
    EXPECT_EQ(vrl_dict_put(d, "n", nullptr, VRL_TYPE_NULL), 1);

    EXPECT_EQ(*static_cast<int32_t*>(vrl_dict_get(d, "i")), -7);
    // A truth value is kept in an int32_t cell, which is why it can be read with vrl_dict_get_int
    // below.
    EXPECT_EQ(*static_cast<int32_t*>(vrl_dict_get(d, "b")), 1);
    EXPECT_EQ(*static_cast<double*>(vrl_dict_get(d, "x")), 3.25);
    // The flag tells an entry of type null from a key that is absent, which the value pointer
    // alone could not show.
    bool found = false;
    EXPECT_EQ(vrl_dict_get_type(d, "n", &found), VRL_TYPE_NULL);
    EXPECT_TRUE(found);
    vrl_dict_get_type(d, "absent", &found);
    EXPECT_FALSE(found);

    int32_t i = 0;
    double x = 0;
    EXPECT_TRUE(vrl_dict_get_int(d, "b", &i));  // a truth value reads as an int
    EXPECT_EQ(i, 1);
    EXPECT_TRUE(vrl_dict_get_double(d, "x", &x));
    EXPECT_EQ(x, 3.25);
    // Numbers are not converted: an integer read of a double fails, and so do a double read of an
    // integer and a text read of an integer.
    EXPECT_FALSE(vrl_dict_get_int(d, "x", &i));
    EXPECT_FALSE(vrl_dict_get_double(d, "i", &x));
    EXPECT_EQ(vrl_dict_get_string(d, "i"), nullptr);
}

TEST_F(ContainersTest, StringsAreCopiedAndANullStringStaysNull) {
    DictHolder d;
    char text[] = "hello";
    vrl_dict_put_string(d, "s", text);
    // Changes the caller's buffer after the put; the stored text must still be the old one.
    text[0] = 'J';
    EXPECT_STREQ(vrl_dict_get_string(d, "s"), "hello");

    // A null string makes a real entry of type string whose value is null. It is found by its key,
    // unlike an absent one.
    EXPECT_EQ(vrl_dict_put_string(d, "z", nullptr), 1);
    bool found = false;
    EXPECT_EQ(vrl_dict_get_type(d, "z", &found), VRL_TYPE_STRING);
    EXPECT_TRUE(found);
    EXPECT_EQ(vrl_dict_get_string(d, "z"), nullptr);

    // Takes three bytes and adds the terminator. A null text is accepted with length 0 and becomes
    // "", while a null text with length 3 is refused in the test of bad arguments.
    EXPECT_EQ(vrl_dict_put_string_n(d, "n", "abcdef", 3), 1);
    EXPECT_STREQ(vrl_dict_get_string(d, "n"), "abc");
    EXPECT_EQ(vrl_dict_put_string_n(d, "e", nullptr, 0), 1);
    EXPECT_STREQ(vrl_dict_get_string(d, "e"), "");
}

TEST_F(ContainersTest, ReplacedNestedDictionaryIsDestroyed) {
    DictHolder d;
    vrlDictionary* nested = vrl_dict_create();
    vrl_dict_put_string(nested, "inner", "text");
    // The put hands the nested dictionary over to d, so the test does not destroy it itself.
    ASSERT_EQ(vrl_dict_put_dict(d, "n", nested), 1);
    // Taken just before the replacement, so that the difference counts the locks destroyed by that
    // one call.
    const int destroyedBefore = platform_.destroyed.load();

    vrl_dict_put_int(d, "n", 5);
    // The nested dictionary's 32 bucket locks went with it.
    EXPECT_EQ(platform_.destroyed.load() - destroyedBefore, 32);
    EXPECT_EQ(int_of(d, "n"), 5);
}

TEST_F(ContainersTest, ReplacedBorrowedPointerIsLeftAlone) {
    DictHolder d;
    int borrowed = 42;  // on the stack: freeing it would crash
    int* borrowedArray[] = {&borrowed, nullptr};
    vrl_dict_put(d, "p", &borrowed, VRL_TYPE_POINTER);
    // For an array of pointers the dictionary keeps the given address and copies nothing, so the
    // array has to stay alive as long as the entry is read.
    vrl_dict_put(d, "pa", borrowedArray,
                 static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_POINTER));
    EXPECT_EQ(vrl_dict_get(d, "p"), &borrowed);
    EXPECT_EQ(vrl_dict_get(d, "pa"), borrowedArray);  // stored as given

    // The replacement must drop the old address without freeing it.
    vrl_dict_put_int(d, "p", 1);
    vrl_dict_put_int(d, "pa", 1);
    EXPECT_EQ(borrowed, 42);
    vrl_dict_put(d, "p", &borrowed, VRL_TYPE_POINTER);
    vrl_dict_remove(d, "p");
    vrl_dict_put(d, "p", &borrowed, VRL_TYPE_POINTER);  // and destruction leaves it too
}

TEST_F(ContainersTest, PuttingANestedDictionaryUnderItsOwnKeyAgainKeepsIt) {
    DictHolder d;
    vrlDictionary* nested = vrl_dict_create();
    vrl_dict_put_dict(d, "n", nested);
    // The value being stored is also the value being replaced. If the old one were released
    // without comparing the two, the entry would point at a destroyed dictionary.
    vrl_dict_put_dict(d, "n", nested);
    EXPECT_EQ(vrl_dict_get(d, "n"), nested);
    EXPECT_EQ(vrl_dict_put_int(nested, "still", 1), 1);  // not freed

    vrlDictionary* kept = vrl_dict_create();
    vrlDictionary* dropped = vrl_dict_create();
    // Both arrays name "kept". Replacing the first by the second must release what is no longer
    // listed and spare what is listed again, so one dictionary with its 32 locks goes.
    vrlDictionary* first[] = {kept, dropped, nullptr};
    vrlDictionary* second[] = {kept, nullptr};
    const auto dictArray = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_DICT);
    vrl_dict_put(d, "list", first, dictArray);
    const int destroyedBefore = platform_.destroyed.load();
    vrl_dict_put(d, "list", second, dictArray);
    EXPECT_EQ(platform_.destroyed.load() - destroyedBefore, 32);  // only "dropped" went
    EXPECT_EQ(vrl_dict_put_int(kept, "still", 1), 1);
}

TEST_F(ContainersTest, RemoveReleasesAndIgnoresAbsentKeys) {
    DictHolder d;
    // The nested dictionary belongs to d from here on. The later removal has to destroy it, or the
    // lock balance at the end of the test fails.
    vrl_dict_put_dict(d, "n", vrl_dict_create());
    vrl_dict_put_string(d, "s", "x");
    vrl_dict_remove(d, "absent");
    EXPECT_EQ(vrl_dict_count(d), 2);
    vrl_dict_remove(d, "n");
    vrl_dict_remove(d, "s");
    EXPECT_EQ(vrl_dict_count(d), 0);
    EXPECT_EQ(vrl_dict_get(d, "s"), nullptr);
}

TEST_F(ContainersTest, BadArgumentsAreRefusedAndLeaveTheDictionaryUnchanged) {
    DictHolder d;
    EXPECT_EQ(vrl_dict_put_int(nullptr, "k", 1), -1);
    EXPECT_EQ(vrl_dict_put_int(d, nullptr, 1), -1);
    // A double needs a source to copy from, so a null value is refused here. The same holds for a
    // typed array, whereas a null string and the null type accept it.
    EXPECT_EQ(vrl_dict_put(d, "k", nullptr, VRL_TYPE_DOUBLE), -1);
    EXPECT_EQ(
        vrl_dict_put(d, "k", nullptr, static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_INT)),
        -1);
    EXPECT_EQ(vrl_dict_put_string_n(d, "k", nullptr, 3), -1);
    EXPECT_EQ(vrl_dict_count(d), 0);

    vrlDictionary* mine = vrl_dict_create();
    EXPECT_EQ(vrl_dict_put_dict(d, nullptr, mine), -1);
    vrl_dict_destroy(mine);  // a refused dictionary still belongs to the caller

    // Null dictionaries are harmless everywhere.
    EXPECT_EQ(vrl_dict_get(nullptr, "k"), nullptr);
    EXPECT_EQ(vrl_dict_count(nullptr), 0);
    vrl_dict_remove(nullptr, "k");
    vrl_dict_destroy(nullptr);
    // Starts at 7 to show that the count is written even when there is no dictionary.
    int count = 7;
    EXPECT_EQ(vrl_dict_entries(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0);
}

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

constexpr auto kIntArray = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_INT);
// An array type is the array bit joined with the type of its elements; the cast is needed because
// the joined value is an int.
constexpr auto kBoolArray = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_BOOL);
constexpr auto kDoubleArray = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_DOUBLE);
constexpr auto kStringArray = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_STRING);
constexpr auto kDictArray = static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_DICT);

TEST_F(ContainersTest, IntegerArrayIsCutAtTheTerminator) {
    DictHolder d;
    // The first terminator ends the copy, so 6 and the second terminator are not part of the
    // stored array.
    int32_t values[] = {4, 5, VRL_ARRAY_END, 6, VRL_ARRAY_END};
    ASSERT_EQ(vrl_dict_put(d, "a", values, kIntArray), 1);
    // Writes to the caller's array after the put; the stored first element must still be 4.
    values[0] = 0;
    const auto* stored = static_cast<const int32_t*>(vrl_dict_get(d, "a"));
    EXPECT_EQ(stored[0], 4);
    EXPECT_EQ(stored[1], 5);
    EXPECT_EQ(stored[2], VRL_ARRAY_END);
}

TEST_F(ContainersTest, DoubleArrayKeepsElementsAboveTheTerminator) {
    DictHolder d;
    // The third value lies below the terminator and not on it. It ends the array all the same, and
    // what gets stored in its place is the exact terminator; 9.0 is not reached.
    double values[] = {1.5, -2.5, VRL_ARRAY_END_DOUBLE - 1.0, 9.0};
    ASSERT_EQ(vrl_dict_put(d, "a", values, kDoubleArray), 1);
    const auto* stored = static_cast<const double*>(vrl_dict_get(d, "a"));
    EXPECT_EQ(stored[0], 1.5);
    EXPECT_EQ(stored[1], -2.5);
    EXPECT_EQ(stored[2], VRL_ARRAY_END_DOUBLE);  // cut at the first element not above it
}

TEST_F(ContainersTest, StringArrayIsCopiedStringByString) {
    DictHolder d;
    char first[] = "one";
    char* values[] = {first, const_cast<char*>("two"), nullptr};
    ASSERT_EQ(vrl_dict_put(d, "a", values, kStringArray), 1);
    // Changes the caller's text after the put. The stored "one" shows that the characters were
    // copied and not just the pointers to them.
    first[0] = 'X';
    auto* const* stored = static_cast<char* const*>(vrl_dict_get(d, "a"));
    EXPECT_NE(stored, values);
    EXPECT_STREQ(stored[0], "one");
    EXPECT_STREQ(stored[1], "two");
    EXPECT_EQ(stored[2], nullptr);
}

TEST_F(ContainersTest, DictionaryArrayIsTakenOver) {
    DictHolder d;
    vrlDictionary* values[] = {vrl_dict_create(), vrl_dict_create(), nullptr};
    vrl_dict_put_int(values[0], "x", 1);
    // After this put the two dictionaries belong to d, while the local array stays the caller's.
    // The test may still compare the pointers but must not destroy what they point to.
    ASSERT_EQ(vrl_dict_put(d, "a", values, kDictArray), 1);
    auto* const* stored = static_cast<vrlDictionary* const*>(vrl_dict_get(d, "a"));
    EXPECT_NE(stored, values);  // the pointer array is copied
    EXPECT_EQ(stored[0], values[0]);
    EXPECT_EQ(stored[1], values[1]);
    EXPECT_EQ(stored[2], nullptr);
    // Destroying d destroys both (the lock balance at the end checks it).
}

TEST_F(ContainersTest, ArrayCodeIsStoredAsTheElementTypeActuallyCopied) {
    DictHolder d;
    int32_t values[] = {1, VRL_ARRAY_END};
    // Integer is tested first, so a code naming both string and integer is an int array.
    vrl_dict_put(d, "a", values,
                 static_cast<vrlValueType>(VRL_TYPE_ARRAY | VRL_TYPE_STRING | VRL_TYPE_INT));
    // The stored code names the type that was really copied, so the string bit is gone. A reader
    // that chooses its cast by the code then gets the right one.
    EXPECT_EQ(vrl_dict_get_type(d, "a", nullptr), kIntArray);
    // Truth values use the same cells as integers, yet the code keeps saying bool.
    vrl_dict_put(d, "b", values, kBoolArray);
    EXPECT_EQ(vrl_dict_get_type(d, "b", nullptr), kBoolArray);
    // An array code without an element type gives nothing to copy, so a null value is accepted
    // here, unlike for a typed array.
    vrl_dict_put(d, "c", nullptr, VRL_TYPE_ARRAY);
    EXPECT_EQ(vrl_dict_get_type(d, "c", nullptr), VRL_TYPE_ARRAY);
}

// ---------------------------------------------------------------------------
// Snapshots and copies
// ---------------------------------------------------------------------------

TEST_F(ContainersTest, EntriesOfAnEmptyDictionaryAreNullWithCountZero) {
    DictHolder d;
    int count = -1;
    // No array is made for an empty dictionary; the caller gets null, and the loops in the helpers
    // above simply do not run.
    EXPECT_EQ(vrl_dict_entries(d, &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(ContainersTest, EntriesAreTheDictionarysOwnInIterationOrder) {
    DictHolder d;
    // Put in the opposite order of the expected result: "sid" is in bucket 5 and "st" in 12, so
    // "sid" comes first whatever the order of the puts.
    vrl_dict_put_int(d, "st", 1200);
    vrl_dict_put_int(d, "sid", 5);
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(d, &count);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(entries[0]->key, "sid");
    EXPECT_STREQ(entries[1]->key, "st");
    EXPECT_EQ(entries[1]->type, VRL_TYPE_INT);
    // The same address as a lookup gives: the snapshot copies the entry pointers, not the entries.
    // It is therefore good only while the dictionary keeps them, and just the array is freed.
    EXPECT_EQ(entries[1]->value, vrl_dict_get(d, "st"));
    vrl_free(entries);
}

TEST_F(ContainersTest, EntriesOfManyKeysAreAllCopied) {
    DictHolder d;
    // 500 keys over 32 buckets put at least 16 keys into some bucket, so the snapshot has to
    // follow long chains and cannot get by with one entry for each bucket.
    for (int i = 0; i < 500; ++i) {
        vrl_dict_put_int(d, ("k" + std::to_string(i)).c_str(), i);
    }
    EXPECT_EQ(keys_in_order(d).size(), 500u);
}

TEST_F(ContainersTest, CloneIsDeepAndPutsInSourceOrder) {
    DictHolder source;
    int borrowed = 0;
    int32_t ints[] = {1, 2, VRL_ARRAY_END};
    int32_t bools[] = {1, VRL_ARRAY_END};
    double doubles[] = {1.5, VRL_ARRAY_END_DOUBLE};
    char* strings[] = {const_cast<char*>("s"), nullptr};
    // The dictionary in this array and the nested one below pass to the source with their puts, so
    // they are not destroyed here.
    vrlDictionary* dicts[] = {vrl_dict_create(), nullptr};
    vrl_dict_put_int(dicts[0], "in", 1);
    vrlDictionary* nested = vrl_dict_create();
    vrl_dict_put_string(nested, "deep", "x");

    vrl_dict_put_string(source, "str", "text");
    vrl_dict_put_int(source, "int", 3);
    vrl_dict_put_bool(source, "bool", false);
    vrl_dict_put_double(source, "dbl", 0.5);
    vrl_dict_put(source, "nul", nullptr, VRL_TYPE_NULL);
    vrl_dict_put_dict(source, "nest", nested);
    vrl_dict_put(source, "ints", ints, kIntArray);
    vrl_dict_put(source, "strs", strings, kStringArray);
    vrl_dict_put(source, "dicts", dicts, kDictArray);
    // Left out of copies:
    vrl_dict_put(source, "ptr", &borrowed, VRL_TYPE_POINTER);
    vrl_dict_put(source, "bools", bools, kBoolArray);
    vrl_dict_put(source, "dbls", doubles, kDoubleArray);

    DictHolder clone;
    // The holder starts with a dictionary of its own. That one is destroyed first, so the holder
    // can take the clone and destroy it at the end of the test.
    vrl_dict_destroy(clone.dict);
    clone.dict = vrl_dict_clone(source);
    ASSERT_NE(clone.dict, nullptr);

    // The copy puts entries in the source's iteration order, so buckets keep their
    // order and keys sharing a bucket come out newest-put first: reversed.
    std::vector<std::vector<std::string>> byBucket(VRL_DICT_BUCKETS);
    for (const std::string& key : keys_in_order(source)) {
        if (key != "ptr" && key != "bools" && key != "dbls") {
            auto& bucket = byBucket[vrl_dict_hash(key.c_str()) % VRL_DICT_BUCKETS];
            // Inserting at the front reverses the keys of one bucket, just as putting them one
            // after another does.
            bucket.insert(bucket.begin(), key);
        }
    }
    std::vector<std::string> expected;
    for (const auto& bucket : byBucket) {
        expected.insert(expected.end(), bucket.begin(), bucket.end());
    }
    // "bool" and "strs" must share a bucket, or no bucket would hold two copied keys for certain
    // and the reversal would go unchecked.
    ASSERT_EQ(vrl_dict_hash("bool") % VRL_DICT_BUCKETS, vrl_dict_hash("strs") % VRL_DICT_BUCKETS);
    EXPECT_EQ(keys_in_order(clone), expected);

    EXPECT_STREQ(vrl_dict_get_string(clone, "str"), "text");
    // Equal text at another address: the clone has its own copy and does not share the source's.
    EXPECT_NE(vrl_dict_get_string(clone, "str"), vrl_dict_get_string(source, "str"));
    EXPECT_EQ(int_of(clone, "int"), 3);
    EXPECT_EQ(vrl_dict_get_type(clone, "bool", nullptr), VRL_TYPE_BOOL);
    EXPECT_EQ(int_of(clone, "bool"), 0);
    double dbl = 0;
    EXPECT_TRUE(vrl_dict_get_double(clone, "dbl", &dbl));
    EXPECT_EQ(dbl, 0.5);
    bool found = false;
    EXPECT_EQ(vrl_dict_get_type(clone, "nul", &found), VRL_TYPE_NULL);
    EXPECT_TRUE(found);

    auto* nestedCopy = static_cast<vrlDictionary*>(vrl_dict_get(clone, "nest"));
    ASSERT_NE(nestedCopy, nullptr);
    // The nested dictionary is cloned in turn. If both sides held the same one, it would be
    // destroyed twice when the two holders go.
    EXPECT_NE(nestedCopy, nested);
    EXPECT_STREQ(vrl_dict_get_string(nestedCopy, "deep"), "x");

    const auto* intsCopy = static_cast<const int32_t*>(vrl_dict_get(clone, "ints"));
    EXPECT_EQ(intsCopy[1], 2);
    EXPECT_EQ(intsCopy[2], VRL_ARRAY_END);
    EXPECT_STREQ(static_cast<char* const*>(vrl_dict_get(clone, "strs"))[0], "s");

    auto* const* dictsCopy = static_cast<vrlDictionary* const*>(vrl_dict_get(clone, "dicts"));
    ASSERT_NE(dictsCopy, nullptr);
    // The dictionaries inside an array are cloned as well, one by one, and the copied array ends
    // with null again.
    EXPECT_NE(dictsCopy[0], dicts[0]);
    EXPECT_EQ(int_of(dictsCopy[0], "in"), 1);
    EXPECT_EQ(dictsCopy[1], nullptr);
}

TEST_F(ContainersTest, CopyIntoReplacesExistingKeys) {
    DictHolder source;
    DictHolder target;
    vrl_dict_put_string(source, "a", "new");
    vrl_dict_put_string(target, "a", "old");
    vrl_dict_put_string(target, "b", "kept");
    // Keys of the source win over those of the target, and keys found just in the target stay. The
    // source is left as it is.
    vrl_dict_copy_into(target, source);
    EXPECT_EQ(strings_of(target),
              (std::map<std::string, std::string>{{"a", "new"}, {"b", "kept"}}));
}

// ---------------------------------------------------------------------------
// Merging strings
// ---------------------------------------------------------------------------

using Strings = std::map<std::string, std::string>;

// One row of the merge table: the two inputs, the answer (1 if something changed, else 0) and what
// the three written dictionaries hold afterwards. A new key appears in newValues alone, a changed
// one in both records, an equal one in neither.
struct MergeCase {
    const char* name;
    Strings current;
    Strings incoming;
    int result;
    Strings currentAfter;
    Strings oldValues;
    Strings newValues;
};

// googletest finds this overload through the namespace of its argument and prints the name of the
// row instead of its raw bytes.
void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

// ContainersTest already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class MergeStringsTest : public ContainersTest, public ::testing::WithParamInterface<MergeCase> {};

// The values go in sorted by key, since Strings is a std::map, and they are copied on the way.
void fill(vrlDictionary* d, const Strings& values) {
    for (const auto& [key, value] : values) {
        vrl_dict_put_string(d, key.c_str(), value.c_str());
    }
}

TEST_P(MergeStringsTest, AppliesIncomingAndRecordsChanges) {
    const MergeCase& c = GetParam();
    DictHolder current;
    DictHolder incoming;
    DictHolder oldValues;
    DictHolder newValues;
    fill(current, c.current);
    fill(incoming, c.incoming);
    // Current is changed in place, and the two records start empty, so afterwards they hold the
    // changes of this call and nothing else.
    EXPECT_EQ(vrl_dict_merge_strings(current, incoming, oldValues, newValues), c.result);
    EXPECT_EQ(strings_of(current), c.currentAfter);
    EXPECT_EQ(strings_of(oldValues), c.oldValues);
    EXPECT_EQ(strings_of(newValues), c.newValues);
}

// The names of the rows become part of the test names through the last argument, so they must be
// unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rules, MergeStringsTest,
    ::testing::Values(
        MergeCase{
            "NewKeyIsAddedAndRecordedAsNew", {}, {{"a", "x"}}, 1, {{"a", "x"}}, {}, {{"a", "x"}}},
        MergeCase{"ChangedValueRecordsOldAndNew",
                  {{"a", "x"}},
                  {{"a", "y"}},
                  1,
                  {{"a", "y"}},
                  {{"a", "x"}},
                  {{"a", "y"}}},
        MergeCase{"EqualValueChangesNothing", {{"a", "x"}}, {{"a", "x"}}, 0, {{"a", "x"}}, {}, {}},
        MergeCase{"EmptyIncomingChangesNothing", {{"a", "x"}}, {}, 0, {{"a", "x"}}, {}, {}},
        MergeCase{"EmptyTextIsAValue",
                  {{"a", "x"}},
                  {{"a", ""}},
                  1,
                  {{"a", ""}},
                  {{"a", "x"}},
                  {{"a", ""}}},
        MergeCase{"MixedChangesAreAllRecorded",
                  {{"a", "x"}, {"b", "y"}},
                  {{"a", "x"}, {"b", "z"}, {"c", "w"}},
                  1,
                  {{"a", "x"}, {"b", "z"}, {"c", "w"}},
                  {{"b", "y"}},
                  {{"b", "z"}, {"c", "w"}}}),
    [](const ::testing::TestParamInfo<MergeCase>& row) { return std::string(row.param.name); });

TEST_F(ContainersTest, MergeIgnoresNonStringIncomingAndReplacesNonStringCurrent) {
    DictHolder current;
    DictHolder incoming;
    DictHolder oldValues;
    DictHolder newValues;
    // Neither an integer nor a null string counts as incoming text, so the merge answers 0 and
    // current stays empty.
    vrl_dict_put_int(incoming, "n", 5);
    vrl_dict_put_string(incoming, "z", nullptr);
    EXPECT_EQ(vrl_dict_merge_strings(current, incoming, oldValues, newValues), 0);
    EXPECT_EQ(vrl_dict_count(current), 0);

    // Here the type differs on the side of current. The text replaces the integer and is recorded
    // as new, but the old value is not recorded, because the records take strings.
    vrl_dict_put_int(current, "t", 1);
    vrl_dict_put_string(incoming, "t", "text");
    EXPECT_EQ(vrl_dict_merge_strings(current, incoming, oldValues, newValues), 1);
    EXPECT_STREQ(vrl_dict_get_string(current, "t"), "text");
    EXPECT_EQ(vrl_dict_count(oldValues), 0);
    EXPECT_STREQ(vrl_dict_get_string(newValues, "t"), "text");
}

TEST_F(ContainersTest, MergeWithAMissingDictionaryDoesNothing) {
    DictHolder a;
    DictHolder b;
    DictHolder c;
    DictHolder d;
    // b holds a key that a complete call would add to a and record in d. The zero counts at the
    // end show that the arguments are checked before anything is written.
    vrl_dict_put_string(b, "k", "v");
    EXPECT_EQ(vrl_dict_merge_strings(nullptr, b, c, d), 0);
    EXPECT_EQ(vrl_dict_merge_strings(a, nullptr, c, d), 0);
    EXPECT_EQ(vrl_dict_merge_strings(a, b, nullptr, d), 0);
    EXPECT_EQ(vrl_dict_merge_strings(a, b, c, nullptr), 0);
    EXPECT_EQ(vrl_dict_count(a), 0);
    EXPECT_EQ(vrl_dict_count(c), 0);
    EXPECT_EQ(vrl_dict_count(d), 0);
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

TEST_F(ContainersTest, EachBucketAndEachQueueHasItsOwnLock) {
    DictHolder d;
    EXPECT_EQ(platform_.live(), 32);
    {
        // The queue adds one lock to the 32 of the dictionary and gives it back at the end of this
        // scope, while the dictionary is still alive.
        QueueHolder q(4);
        EXPECT_EQ(platform_.live(), 33);
    }
    EXPECT_EQ(platform_.live(), 32);
}

TEST_F(ContainersTest, DictionaryIsNotMadeWhenALockCannotBe) {
    // Makes the seventh request for a lock fail, in the middle of the 32. The failed request is
    // not counted as created, so the count is 6.
    platform_.failLockAt = 7;
    EXPECT_EQ(vrl_dict_create(), nullptr);
    EXPECT_EQ(platform_.created.load(), 6);
    EXPECT_EQ(platform_.live(), 0);  // the six made are destroyed again
}

TEST_F(ContainersTest, QueueIsNotMadeWhenItsLockCannotBe) {
    platform_.failLockAt = 1;
    // A start value other than null, so that a create that fails and still writes null to its
    // argument would be noticed. No QueueHolder is used, because it would destroy this local
    // object.
    vrlQueue sentinel{};
    vrlQueue* q = &sentinel;
    vrl_queue_create(&q, 4);
    EXPECT_EQ(q, &sentinel);  // left as it was
}

// A plain TEST without the fixture, so no counting platform is installed. Both settings are
// cleared first to make the test independent of what ran before it. Without a platform, create
// succeeds and no locks are taken.
TEST(ContainersWithoutPlatform, WorkUnlocked) {
    vrl_dict_set_platform(nullptr);
    vrl_queue_set_platform(nullptr);
    vrlDictionary* d = vrl_dict_create();
    ASSERT_NE(d, nullptr);
    vrl_dict_put_int(d, "k", 1);
    EXPECT_EQ(vrl_dict_count(d), 1);
    vrl_dict_destroy(d);
    vrlQueue* q = nullptr;
    vrl_queue_create(&q, 1);
    ASSERT_NE(q, nullptr);
    int item = 0;
    EXPECT_EQ(vrl_queue_push(q, &item), VRL_QUEUE_OK);
    EXPECT_EQ(vrl_queue_pop(q), &item);
    vrl_queue_destroy(q);
}

// ---------------------------------------------------------------------------
// Private dictionaries
// ---------------------------------------------------------------------------

// Every entry with its type and value, in iteration order, nested ones included.
std::string contents(const vrlDictionary* dict) {
    // Writes key, type code and value, with nested dictionaries in braces. Two dictionaries give
    // the same text only if order, types and shown values agree, which lets the tests below
    // compare whole trees as strings.
    std::string out = "{";
    int count = 0;
    vrlDictEntry** entries = vrl_dict_entries(dict, &count);
    for (int i = 0; i < count; ++i) {
        const vrlDictEntry& e = *entries[i];
        out += std::string(e.key) + ":" + std::to_string(static_cast<uint32_t>(e.type)) + "=";
        // Cast to a plain integer because array types are joined codes and not single enumerators,
        // yet they appear as case labels here.
        switch (static_cast<uint32_t>(e.type)) {
            case VRL_TYPE_STRING:
                out += e.value != nullptr ? static_cast<const char*>(e.value) : "<null>";
                break;
            case VRL_TYPE_INT:
            // Both types use int32_t cells, so one reader serves them. The type code written
            // before the value still tells 1 from true.
            case VRL_TYPE_BOOL:
                out += std::to_string(*static_cast<const int32_t*>(e.value));
                break;
            case VRL_TYPE_DOUBLE:
                out += std::to_string(*static_cast<const double*>(e.value));
                break;
            case VRL_TYPE_DICT:
                out += contents(static_cast<const vrlDictionary*>(e.value));
                break;
            case kDictArray:
                // The array has no stored length; the null pointer at its end stops the loop.
                for (auto* const* d = static_cast<vrlDictionary* const*>(e.value); *d != nullptr;
                     ++d) {
                    out += contents(*d);
                }
                break;
            case kStringArray:
                for (auto* const* t = static_cast<char* const*>(e.value); *t != nullptr; ++t) {
                    out += std::string(*t) + "|";
                }
                break;
            // Other types, such as the null type, show up with their key and type code but without
            // a value.
            default:
                break;
        }
        out += ";";
    }
    vrl_free(entries);
    return out + "}";
}

// One step of a script applied alike to dictionaries of every kind.
using Step = void (*)(vrlDictionary* dict);

// The child takes the kind of its parent, so the script can run unchanged on shared and private
// dictionaries. The caller gets the child as its own and passes it on with a put.
vrlDictionary* nested_like(const vrlDictionary* parent, const char* key, int32_t value) {
    vrlDictionary* child =
        vrl_dict_create_flags(vrl_dict_is_private(parent) ? VRL_DICT_PRIVATE : VRL_DICT_SHARED);
    vrl_dict_put_int(child, key, value);
    vrl_dict_put_string(child, "text", key);
    return child;
}

// Replacements between every stored form (text in the node, text in a block of
// its own, cells, nested dictionaries), removals from the middle and the end of
// a chain ("seq" and "err" share a bucket) and copies.
const Step kScript[] = {
    [](vrlDictionary* d) { vrl_dict_put_string(d, "seq", "a"); },
    [](vrlDictionary* d) { vrl_dict_put_string(d, "err", "first"); },
    [](vrlDictionary* d) { vrl_dict_put_string(d, "seq", "a longer text than before"); },
    [](vrlDictionary* d) { vrl_dict_put_string(d, "seq", "third"); },
    [](vrlDictionary* d) { vrl_dict_put_int(d, "seq", 7); },
    [](vrlDictionary* d) { vrl_dict_put_string(d, "seq", "text again"); },
    [](vrlDictionary* d) { vrl_dict_put_string(d, "seq", nullptr); },
    [](vrlDictionary* d) { vrl_dict_put_string_n(d, "seq", "cut here", 3); },
    [](vrlDictionary* d) { vrl_dict_put_double(d, "rtt", 1.25); },
    [](vrlDictionary* d) { vrl_dict_put_double(d, "rtt", -3.5); },
    [](vrlDictionary* d) { vrl_dict_put_bool(d, "rtt", true); },
    [](vrlDictionary* d) { vrl_dict_put(d, "nul", nullptr, VRL_TYPE_NULL); },
    [](vrlDictionary* d) { vrl_dict_put_dict(d, "tags", nested_like(d, "a", 1)); },
    [](vrlDictionary* d) { vrl_dict_put_dict(d, "tags", nested_like(d, "b", 2)); },
    [](vrlDictionary* d) {
        // New children for each dictionary the step runs on, since the put takes them over. Two
        // dictionaries cannot own the same child.
        vrlDictionary* items[] = {nested_like(d, "x", 3), nested_like(d, "y", 4), nullptr};
        vrl_dict_put(d, "evs", items, kDictArray);
    },
    [](vrlDictionary* d) {
        char* texts[] = {const_cast<char*>("p"), const_cast<char*>("q"), nullptr};
        vrl_dict_put(d, "logs", texts, kStringArray);
    },
    [](vrlDictionary* d) { vrl_dict_put_string(d, "tags", "no longer nested"); },
    [](vrlDictionary* d) { vrl_dict_put_int(d, "sid", 5); },
    [](vrlDictionary* d) { vrl_dict_remove(d, "err"); },
    [](vrlDictionary* d) { vrl_dict_put_string(d, "err", "back"); },
    [](vrlDictionary* d) { vrl_dict_remove(d, "seq"); },
    [](vrlDictionary* d) { vrl_dict_remove(d, "sid"); },
    [](vrlDictionary* d) { vrl_dict_remove(d, "absent"); },
    [](vrlDictionary* d) {
        // The copy is private whatever d is, so copying it back also crosses from one kind to the
        // other. "err" is changed in the copy first, which shows that values from the copy replace
        // those in d. The copy is destroyed here because d received copies of its own.
        vrlDictionary* copy = vrl_dict_clone_flags(d, VRL_DICT_PRIVATE);
        vrl_dict_put_string(copy, "err", "from the copy");
        vrl_dict_copy_into(d, copy);
        vrl_dict_destroy(copy);
    },
};

TEST_F(ContainersTest, PrivateDictionariesHoldWhatSharedOnesHoldWithoutLocks) {
    // A shared dictionary, a private one and one made private halfway through
    // the script must agree on every entry, its type, value and place after
    // every step; only the shared one has locks.
    vrlDictionary* shared = vrl_dict_create_flags(VRL_DICT_SHARED);
    vrlDictionary* priv = vrl_dict_create_flags(VRL_DICT_PRIVATE);
    vrlDictionary* turned = vrl_dict_create();
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(priv, nullptr);
    ASSERT_NE(turned, nullptr);
    EXPECT_FALSE(vrl_dict_is_private(shared));
    EXPECT_TRUE(vrl_dict_is_private(priv));
    // The shared dictionary and the one still to be turned have 32 locks each; the private one has
    // none.
    EXPECT_EQ(platform_.live(), 2 * 32);

    const size_t steps = sizeof kScript / sizeof kScript[0];
    for (size_t i = 0; i < steps; ++i) {
        // The script has 24 steps, so the change comes before step 12, the first put of a nested
        // dictionary. From then on nested_like gives this dictionary private children.
        if (i == steps / 2) {
            vrl_dict_make_private(turned);
            EXPECT_TRUE(vrl_dict_is_private(turned));
        }
        // Each step runs on the three dictionaries before they are compared, so a difference is
        // reported at the step that caused it and not at the end of the script.
        for (vrlDictionary* d : {shared, priv, turned}) {
            kScript[i](d);
        }
        const std::string expected = contents(shared);
        EXPECT_EQ(contents(priv), expected) << "step " << i;
        EXPECT_EQ(contents(turned), expected) << "step " << i;
        EXPECT_EQ(vrl_dict_count(priv), vrl_dict_count(shared)) << "step " << i;
        EXPECT_EQ(vrl_dict_count(turned), vrl_dict_count(shared)) << "step " << i;
    }
    EXPECT_STREQ(vrl_dict_get_string(priv, "err"), "from the copy");
    auto* items = static_cast<vrlDictionary* const*>(vrl_dict_get(priv, "evs"));
    ASSERT_NE(items, nullptr);
    EXPECT_TRUE(vrl_dict_is_private(items[0]));  // copies take the target's kind

    // The shared one alone holds locks: its own and those of the two in "evs".
    vrl_dict_destroy(priv);
    vrl_dict_destroy(turned);
    EXPECT_EQ(platform_.live(), 3 * 32);
    vrl_dict_destroy(shared);
}

TEST_F(ContainersTest, PrivateDictionaryAgreesWithASharedOneLongAfterItsFirstMembers) {
    // A private dictionary carves its nodes from a pool while a shared one takes
    // each from the heap. Rounds of puts, replacements between texts of every
    // size (some longer than any pool block) and cells, and removals must leave
    // both alike, also once the pool has carved all it may and nodes come from
    // the heap again; the sanitizers check that every node is given back once.
    vrlDictionary* shared = vrl_dict_create_flags(VRL_DICT_SHARED);
    vrlDictionary* priv = vrl_dict_create_flags(VRL_DICT_PRIVATE);
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(priv, nullptr);
    const size_t kTextLengths[] = {0, 1, 7, 40, 300, 900, 5000, 12000};
    constexpr int kKeys = 24;
    for (int round = 0; round < 12; ++round) {
        for (int k = 0; k < kKeys; ++k) {
            // The same 24 keys come back in each round, so later rounds replace and remove entries
            // instead of just adding new ones.
            const std::string key = "k" + std::to_string(k);
            const size_t length = kTextLengths[static_cast<size_t>(k + round) % 8];
            const std::string text(length, static_cast<char>('a' + (k + round) % 26));
            for (vrlDictionary* d : {shared, priv}) {
                // k + round moves each key through the four cases in turn. Key "k0" gets a text in
                // round 0, an integer in round 1, a cut text in round 2, is removed in round 3 and
                // is put anew in round 4.
                switch ((k + round) % 4) {
                    case 0:
                        ASSERT_EQ(vrl_dict_put_string(d, key.c_str(), text.c_str()), 1);
                        break;
                    case 1:
                        ASSERT_EQ(vrl_dict_put_int(d, key.c_str(), round * 100 + k), 1);
                        break;
                    case 2:
                        ASSERT_EQ(vrl_dict_put_string_n(d, key.c_str(), text.c_str(), length / 2),
                                  1);
                        break;
                    default:
                        vrl_dict_remove(d, key.c_str());
                        break;
                }
            }
        }
        // Compared after each round with ASSERT, so the test stops at the first round in which the
        // two differ.
        ASSERT_EQ(contents(priv), contents(shared)) << "round " << round;
        ASSERT_EQ(vrl_dict_count(priv), vrl_dict_count(shared)) << "round " << round;
    }
    vrl_dict_destroy(priv);
    vrl_dict_destroy(shared);
}

TEST_F(ContainersTest, MakingADictionaryPrivateGivesEveryNestedLockBackToItsMaker) {
    vrlDictionary* outer = vrl_dict_create();
    vrlDictionary* inner = vrl_dict_create();
    vrlDictionary* first = vrl_dict_create();
    vrlDictionary* second = vrl_dict_create_flags(VRL_DICT_PRIVATE);
    vrl_dict_put_string(inner, "k", "v");
    vrl_dict_put_dict(outer, "inner", inner);
    vrlDictionary* items[] = {first, second, nullptr};
    vrl_dict_put(outer, "items", items, kDictArray);
    vrl_dict_put_int(outer, "n", 1);
    const std::string before = contents(outer);
    // Locks of outer, inner and first; second is private from the start and adds none, although it
    // sits in the same array.
    EXPECT_EQ(platform_.live(), 3 * 32);

    // The client's cleanup clears the installed platform; the locks still go
    // back to the one that made them.
    vrl_dict_set_platform(nullptr);
    vrl_dict_make_private(outer);
    EXPECT_EQ(platform_.live(), 0);
    // The created count has not moved, so the change gave locks back without making new ones.
    EXPECT_EQ(platform_.created.load(), 3 * 32);
    EXPECT_TRUE(vrl_dict_is_private(outer));
    // The change reaches down through nested dictionaries and through arrays of them. A nested one
    // left shared would still hold its 32 locks.
    EXPECT_TRUE(vrl_dict_is_private(inner));
    EXPECT_TRUE(vrl_dict_is_private(first));
    EXPECT_EQ(contents(outer), before);

    // Private now, and as usable as before; null and private ones are harmless.
    vrl_dict_make_private(outer);
    vrl_dict_make_private(nullptr);
    vrl_dict_put_string(inner, "k", "replaced");
    vrl_dict_put_string(outer, "n", "text");
    vrl_dict_remove(first, "absent");
    EXPECT_STREQ(vrl_dict_get_string(inner, "k"), "replaced");
    EXPECT_STREQ(vrl_dict_get_string(outer, "n"), "text");
    // Destroys the nested ones along with outer. The created count is still 96 afterwards, so
    // neither the later puts nor the destruction made a lock.
    vrl_dict_destroy(outer);
    EXPECT_EQ(platform_.created.load(), 3 * 32);
}

// ---------------------------------------------------------------------------
// Queue
// ---------------------------------------------------------------------------

int g_items[8];
// The queues store addresses and do not look behind them, so the tests compare addresses and the
// integers need no values. The index must be from 0 to 7.
void* item(int i) {
    return &g_items[i];
}

TEST_F(ContainersTest, QueueOfCapacityZeroRefusesEveryPush) {
    // A negative capacity behaves like 0: the queue exists, holds nothing and refuses each push.
    for (int capacity : {0, -5}) {
        QueueHolder q(capacity);
        ASSERT_NE(q.queue, nullptr);
        EXPECT_EQ(vrl_queue_push(q, item(0)), VRL_QUEUE_NO_RECORD);
        // Holds the number behind VRL_QUEUE_NO_RECORD fixed at 3, which the named comparison above
        // would not notice if it changed.
        EXPECT_EQ(vrl_queue_push(q, item(0)), 3);
        EXPECT_EQ(vrl_queue_count(q), 0);
        EXPECT_EQ(vrl_queue_pop(q), nullptr);
        EXPECT_EQ(vrl_queue_peek(q), nullptr);
        int count = -1;
        EXPECT_EQ(vrl_queue_drain(q, &count), nullptr);
        EXPECT_EQ(count, 0);
    }
}

TEST_F(ContainersTest, FullQueueRefusesAndKeepsItsContents) {
    QueueHolder q(3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(vrl_queue_push(q, item(i)), VRL_QUEUE_OK);
    }
    // The push is refused and the oldest item stays. Making room by dropping the oldest is the
    // work of vrl_queue_push_newest, not of this call.
    EXPECT_EQ(vrl_queue_push(q, item(3)), VRL_QUEUE_FULL);
    EXPECT_EQ(vrl_queue_count(q), 3);
    EXPECT_EQ(vrl_queue_pop(q), item(0));
    EXPECT_EQ(vrl_queue_pop(q), item(1));
    EXPECT_EQ(vrl_queue_pop(q), item(2));
    EXPECT_EQ(vrl_queue_pop(q), nullptr);
}

TEST_F(ContainersTest, QueueWrapsAround) {
    QueueHolder q(3);
    vrl_queue_push(q, item(0));
    vrl_queue_push(q, item(1));
    vrl_queue_push(q, item(2));
    // After two pops one item is left, so the next two pushes must reuse the room that was freed
    // at the front. The third push finds 2, 3 and 4 queued and is refused.
    EXPECT_EQ(vrl_queue_pop(q), item(0));
    EXPECT_EQ(vrl_queue_pop(q), item(1));
    EXPECT_EQ(vrl_queue_push(q, item(3)), VRL_QUEUE_OK);
    EXPECT_EQ(vrl_queue_push(q, item(4)), VRL_QUEUE_OK);
    EXPECT_EQ(vrl_queue_push(q, item(5)), VRL_QUEUE_FULL);
    EXPECT_EQ(vrl_queue_peek(q), item(2));
    int count = 0;
    // The drain has to join the two halves of the wrapped contents: 2 was pushed before the wrap,
    // 3 and 4 after it.
    void** items = vrl_queue_drain(q, &count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(items[0], item(2));
    EXPECT_EQ(items[1], item(3));
    EXPECT_EQ(items[2], item(4));
    vrl_free(items);
}

TEST_F(ContainersTest, PeekDoesNotRemoveAndEmptyQueueGivesNull) {
    QueueHolder q(2);
    EXPECT_EQ(vrl_queue_pop(q), nullptr);
    EXPECT_EQ(vrl_queue_peek(q), nullptr);
    vrl_queue_push(q, item(0));
    EXPECT_EQ(vrl_queue_peek(q), item(0));
    // The count is still 1 after the peek, and the pop below returns the same item.
    EXPECT_EQ(vrl_queue_count(q), 1);
    EXPECT_EQ(vrl_queue_pop(q), item(0));
    EXPECT_EQ(vrl_queue_pop(q), nullptr);
}

TEST_F(ContainersTest, DrainTakesEverythingOldestFirstAndEmptiesTheQueue) {
    QueueHolder q(4);
    vrl_queue_push(q, item(0));
    vrl_queue_push(q, item(1));
    int count = 0;
    // The returned array belongs to the caller, who frees it with vrl_free; the items in it are
    // not touched by that.
    void** items = vrl_queue_drain(q, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(items[0], item(0));
    EXPECT_EQ(items[1], item(1));
    vrl_free(items);
    EXPECT_EQ(vrl_queue_count(q), 0);
    // A second drain finds nothing: it returns null and sets the count from 2 back to 0, so the
    // caller need not reset it.
    EXPECT_EQ(vrl_queue_drain(q, &count), nullptr);
    EXPECT_EQ(count, 0);

    EXPECT_EQ(vrl_queue_push(q, item(2)), VRL_QUEUE_OK);
    EXPECT_EQ(vrl_queue_pop(q), item(2));
}

TEST_F(ContainersTest, ClearForgetsItemsAndTheQueueWorksOn) {
    QueueHolder q(2);
    vrl_queue_push(q, item(0));
    vrl_queue_push(q, item(1));
    // Moves the front of the queue on before the clear, so that the clear is tested on a queue
    // that no longer starts at its first place.
    vrl_queue_pop(q);
    vrl_queue_clear(q);
    EXPECT_EQ(vrl_queue_count(q), 0);
    EXPECT_EQ(vrl_queue_pop(q), nullptr);
    // Two pushes fit again, so the clear gave back the full capacity of 2, and the order of the
    // pops shows that the queue starts cleanly.
    EXPECT_EQ(vrl_queue_push(q, item(2)), VRL_QUEUE_OK);
    EXPECT_EQ(vrl_queue_push(q, item(3)), VRL_QUEUE_OK);
    EXPECT_EQ(vrl_queue_pop(q), item(2));
    EXPECT_EQ(vrl_queue_pop(q), item(3));
}

TEST_F(ContainersTest, MissingQueueIsHarmless) {
    // The same answer as for a queue of capacity 0, so a caller need not tell the two apart.
    EXPECT_EQ(vrl_queue_push(nullptr, item(0)), VRL_QUEUE_NO_RECORD);
    EXPECT_EQ(vrl_queue_pop(nullptr), nullptr);
    EXPECT_EQ(vrl_queue_peek(nullptr), nullptr);
    EXPECT_EQ(vrl_queue_count(nullptr), 0);
    int count = -1;
    EXPECT_EQ(vrl_queue_drain(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0);
    vrl_queue_clear(nullptr);
    vrl_queue_destroy(nullptr);
    // There is nowhere to store the new queue, so the call must do nothing; a queue made here
    // would leak its lock and fail the check at the end.
    vrl_queue_create(nullptr, 3);
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// Starts two threads that run body(thread index) at the same moment.
template <typename Body>
void run_two_at_once(Body body) {
    // Each thread reports in and then waits for the start signal. Without this meeting point the
    // first thread could be finished before the second has even started, and the two calls would
    // not overlap.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto start = [&](int index) {
        ready.fetch_add(1);
        while (!go.load()) {
            std::this_thread::yield();
        }
        body(index);
    };
    std::thread a(start, 0);
    std::thread b(start, 1);
    // The signal is given once both threads are waiting in their loop.
    while (ready.load() < 2) {
        std::this_thread::yield();
    }
    go.store(true);
    // Both are joined before the function returns, because the threads use its local variables by
    // reference.
    a.join();
    b.join();
}

TEST_F(ContainersTest, TwoThreadsPuttingTheSameNewKeyMakeOneEntry) {
    // Many rounds, since a race shows only under some timings. Each round takes a new dictionary,
    // so the key is absent each time when the two puts meet.
    for (int round = 0; round < 200; ++round) {
        DictHolder d;
        run_two_at_once([&](int index) { vrl_dict_put_int(d, "seq", index); });
        // If the lookup and the insertion were not done under one lock, both threads could find
        // the key absent and leave two entries.
        ASSERT_EQ(vrl_dict_count(d), 1) << "round " << round;
        int32_t value = -1;
        ASSERT_TRUE(vrl_dict_get_int(d, "seq", &value));
        // Either thread may come last, so both values are right; anything else would be a damaged
        // cell.
        EXPECT_TRUE(value == 0 || value == 1);
    }
}

TEST_F(ContainersTest, TwoThreadsPuttingKeysOfOneBucketKeepBoth) {
    for (int round = 0; round < 200; ++round) {
        DictHolder d;
        // Different keys in bucket 14, so both threads link a new entry into the same chain. An
        // unguarded insertion could overwrite the other's link, and the count would be 1.
        run_two_at_once([&](int index) { vrl_dict_put_int(d, index == 0 ? "seq" : "err", index); });
        ASSERT_EQ(vrl_dict_count(d), 2) << "round " << round;
    }
}

TEST_F(ContainersTest, TwoThreadsPushingLoseNothing) {
    constexpr int kPerThread = 1000;
    // Room for exactly the 2000 pushes, so none may be refused as full and a lost item can only
    // come from the race.
    QueueHolder q(2 * kPerThread);
    run_two_at_once([&](int index) {
        for (int i = 0; i < kPerThread; ++i) {
            vrl_queue_push(q, item(index));
        }
    });
    int count = 0;
    void** items = vrl_queue_drain(q, &count);
    EXPECT_EQ(count, 2 * kPerThread);
    int fromFirst = 0;
    for (int i = 0; i < count; ++i) {
        // Each thread pushes one address again and again. With 2000 items in total and 1000 from
        // the first thread, the other 1000 must be from the second, so a push that overwrote
        // another's slot would upset the split.
        fromFirst += items[i] == item(0) ? 1 : 0;
    }
    EXPECT_EQ(fromFirst, kPerThread);
    vrl_free(items);
}

}  // namespace
