// SPDX-License-Identifier: Apache-2.0
// PosixPlatform storage: round trip, fresh installation, directory creation,
// unwritable and unreadable locations, concurrent saves, the default directory,
// and the storage thread's coalescing of saves and its shutdown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/storage_writer.h"
#include "tests/posix/test_support.h"
#include "vrl/posix_platform.h"

namespace Velmora {
namespace {

using testing::Guarded;
using testing::TempDir;

// One callback of save_data.
struct Saved {
    // onSaved stores 1 here for each callback, so a 0 can come only from the default Saved that
    // save returns when no callback arrived.
    int calls = 0;
    int status = 0;
    std::string message;
};
// Every save callback of the test program, in the order they ran (the
// callback carries no userData).
Guarded<std::vector<Saved>> savedCalls;

// The text is copied by its length rather than up to a terminator, and a null message becomes an
// empty string, so tests can compare message without a null check.
void onSaved(int status, const char* message, int length) {
    savedCalls.update([&](std::vector<Saved>& all) {
        all.push_back(
            {1, status,
             message != nullptr ? std::string(message, static_cast<std::size_t>(length)) : ""});
        return 0;
    });
}

// savedCalls is never cleared between tests. A test therefore takes this count before it saves and
// uses it as the index of its own first callback.
std::size_t savedCount() {
    return savedCalls.read([](std::vector<Saved>& all) { return all.size(); });
}

// Waits for count callbacks in all and returns those after the first from.
std::vector<Saved> waitForSaved(std::size_t from, std::size_t count) {
    // A timeout is reported but does not stop the function, so callers check the size of the
    // result. With from 5 and count 3 this waits for 8 entries and returns those from index 5 on,
    // which may be more than 3 if extra callbacks ran.
    EXPECT_TRUE(
        savedCalls.waitFor([&](std::vector<Saved>& all) { return all.size() >= from + count; }));
    return savedCalls.read([&](std::vector<Saved>& all) {
        // from must not exceed the current size. A value from an earlier savedCount satisfies this
        // even after a timeout, because the list only grows.
        return std::vector<Saved>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    });
}

// The result of one load_data call. Its callback does carry userData, so each load fills its own
// object instead of a shared list.
struct Loaded {
    int calls = 0;
    int status = 0;
    bool dataNull = false;
    int length = 0;
    std::string text;
};

void onLoaded(void* userData, int status, const char* data, int length) {
    auto* loaded = static_cast<Loaded*>(userData);
    // Counted rather than set, so a callback that ran twice would show as 2.
    ++loaded->calls;
    loaded->status = status;
    loaded->dataNull = data == nullptr;
    loaded->length = length;
    // The text is read up to its terminator, independently of length, so a test that checks both
    // also checks that they agree.
    loaded->text = data != nullptr ? data : "";
}

// Saves text and waits for the callback (one save at a time on the test's thread).
Saved save(PosixPlatform& platform, const std::string& text) {
    // The count is taken before the call because the callback may run on another thread before
    // save_data returns. Taken later, it could already include this callback, and the wait would
    // then be for one more.
    const std::size_t before = savedCount();
    platform.save_data(&onSaved, text.c_str(), static_cast<int>(text.size()));
    const std::vector<Saved> after = waitForSaved(before, 1);
    EXPECT_EQ(after.size(), 1u);
    return after.empty() ? Saved{} : after.front();
}

// Nothing waits here and loaded is a local, so this relies on load_data running its callback
// before it returns.
Loaded load(PosixPlatform& platform) {
    Loaded loaded;
    platform.load_data(&onLoaded, &loaded);
    return loaded;
}

PosixPlatformOptions storageIn(const std::string& directory) {
    PosixPlatformOptions options;
    options.storageDirectory = directory;
    options.consoleSink = [](const std::string&) {};
    return options;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits, so a regular file with mode 0600 compares equal to 0600.
    // If stat failed, the zeroed st gives 0.
    return st.st_mode & 07777;
}

// The iterator skips the dot entries and gives no fixed order, so comparing the result with a list
// is sound for a single expected name.
std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(PosixStorageTest, SavedValueIsLoadedBackAndReplacedByTheNextSave) {
    TempDir dir;
    PosixPlatform platform(storageIn(dir.path()));
    EXPECT_EQ(platform.storagePath(), dir / PosixPlatform::kStorageFileName);

    const Saved first = save(platform, "{\"clid\":\"111.222\"}");
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.status, 0);
    Loaded loaded = load(platform);
    EXPECT_EQ(loaded.calls, 1);
    EXPECT_EQ(loaded.status, 0);
    EXPECT_EQ(loaded.text, "{\"clid\":\"111.222\"}");
    EXPECT_EQ(loaded.length, 18);

    // This value has 12 characters and the one before it 18, so a file overwritten in place
    // without truncation would show leftovers of the old text.
    EXPECT_EQ(save(platform, "{\"clid\":\"3\"}").status, 0);
    loaded = load(platform);
    EXPECT_EQ(loaded.text, "{\"clid\":\"3\"}");

    // A load right after a save sees the new value, written yet or not.
    const std::size_t before = savedCount();
    // Called directly, since the save helper would wait for the callback and the load could no
    // longer overtake the write.
    platform.save_data(&onSaved, "{\"clid\":\"4\"}", 12);
    EXPECT_EQ(load(platform).text, "{\"clid\":\"4\"}");
    EXPECT_EQ(waitForSaved(before, 1).front().status, 0);

    EXPECT_EQ(modeOf(platform.storagePath()), 0600u);
    // Only the value itself: no temporary file is left behind.
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{PosixPlatform::kStorageFileName});
}

TEST(PosixStorageTest, FreshInstallationLoadsAnEmptyText) {
    TempDir dir;
    PosixPlatform platform(storageIn(dir / "not/yet/there"));
    const Loaded loaded = load(platform);
    EXPECT_EQ(loaded.calls, 1);
    EXPECT_NE(loaded.status, -1);
    // Empty but non-null data tells a fresh installation from a failed load, for which the tests
    // below expect null data and status -1.
    EXPECT_FALSE(loaded.dataNull);
    EXPECT_EQ(loaded.text, "");
    EXPECT_EQ(loaded.length, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "not"));  // loading creates nothing
}

TEST(PosixStorageTest, SaveCreatesMissingDirectoriesPrivately) {
    TempDir dir;
    PosixPlatform platform(storageIn(dir / "a/b/c"));
    EXPECT_EQ(save(platform, "x").status, 0);
    // Each level that had to be created is checked, not just the last one.
    for (const char* sub : {"a", "a/b", "a/b/c"}) {
        // Two masks instead of one equality leave room for special bits. A directory with 02700,
        // its setgid bit inherited from the parent, passes both checks.
        EXPECT_EQ(modeOf(dir / sub) & 0077, 0u) << sub;
        EXPECT_EQ(modeOf(dir / sub) & 0700, 0700u) << sub;
    }
    EXPECT_EQ(load(platform).text, "x");
}

TEST(PosixStorageTest, UnwritableLocationFailsTheSaveAndTheLoad) {
    TempDir dir;
    // A path below a regular file cannot be created, not even by root.
    std::ofstream(dir / "file") << "not a directory";
    PosixPlatform platform(storageIn(dir / "file/velmora"));
    const Saved saved = save(platform, "{\"clid\":\"1\"}");
    EXPECT_EQ(saved.calls, 1);
    EXPECT_NE(saved.status, 0);
    EXPECT_FALSE(saved.message.empty());

    // Unlike a directory that is merely missing, a regular file in the path is a failure and not
    // an empty store. The load must not hand out the value whose save just failed either.
    const Loaded loaded = load(platform);
    EXPECT_EQ(loaded.calls, 1);
    EXPECT_EQ(loaded.status, -1);
    EXPECT_TRUE(loaded.dataNull);
}

TEST(PosixStorageTest, UnreadableValueFailsTheLoadAndAFailedSaveLeavesNoTemporaryFile) {
    TempDir dir;
    // The value's name is taken by a directory.
    std::filesystem::create_directory(dir / PosixPlatform::kStorageFileName);
    PosixPlatform platform(storageIn(dir.path()));
    const Loaded loaded = load(platform);
    EXPECT_EQ(loaded.status, -1);
    EXPECT_TRUE(loaded.dataNull);

    // A regular file cannot be renamed over a directory, so the save has to fail. The one entry
    // expected afterwards is that directory; a leftover temporary file would be a second.
    const Saved saved = save(platform, "x");
    EXPECT_NE(saved.status, 0);
    EXPECT_FALSE(saved.message.empty());
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{PosixPlatform::kStorageFileName});
}

TEST(PosixStorageTest, ConcurrentSavesLeaveOneWholeValue) {
    TempDir dir;
    PosixPlatform platform(storageIn(dir.path()));
    std::vector<std::string> values;
    // Each value has its own letter and length, for instance 1003 times 'd' for i = 3. A mixed or
    // truncated file would therefore match none of them.
    for (int i = 0; i < 8; ++i) {
        values.push_back(
            std::string(1000 + static_cast<std::size_t>(i), static_cast<char>('a' + i)));
    }
    const std::size_t before = savedCount();
    std::vector<std::thread> savers;
    // The threads hold references into values, so the vector must stay unchanged until they are
    // joined.
    for (const std::string& value : values) {
        savers.emplace_back([&platform, &value] {
            for (int round = 0; round < 10; ++round) {
                platform.save_data(&onSaved, value.c_str(), static_cast<int>(value.size()));
            }
        });
    }
    for (std::thread& t : savers) {
        t.join();
    }
    // Coalesced or not, every save gets its one callback.
    const std::vector<Saved> answered = waitForSaved(before, 80);
    EXPECT_EQ(answered.size(), 80u);
    for (const Saved& saved : answered) {
        EXPECT_EQ(saved.status, 0);
    }
    // Which thread saves last is not determined, so one of the eight values has to match,
    // whichever it is.
    const std::string text = load(platform).text;
    EXPECT_NE(std::find(values.begin(), values.end(), text), values.end());
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{PosixPlatform::kStorageFileName});
}

TEST(PosixStorageTest, DestructionWritesTheLastValueAndRunsItsCallback) {
    TempDir dir;
    const std::size_t before = savedCount();
    {
        PosixPlatform platform(storageIn(dir.path()));
        platform.save_data(&onSaved, "first", 5);
        platform.save_data(&onSaved, "last", 4);
    }
    // Read without waiting, because both callbacks must have run by the time the destructor
    // returned. waitForSaved would hide one that came late.
    const std::vector<Saved> answered = savedCalls.read([&](std::vector<Saved>& all) {
        return std::vector<Saved>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    });
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[0].status, 0);
    EXPECT_EQ(answered[1].status, 0);
    // A second platform on the same directory has nothing in memory, so the value must come from
    // the file.
    PosixPlatform reopened(storageIn(dir.path()));
    EXPECT_EQ(load(reopened).text, "last");
}

// A StorageWriter whose writes wait for the test: each write records its value
// and returns the result the test set, once the test lets it.
class HeldWrites {
  public:
    struct State {
        std::vector<std::string> started;
        std::size_t allowed = 0;  // writes that may finish
        bool fail = false;
    };

    // The returned function captures this, so a HeldWrites must outlive the writer that uses it.
    // The tests declare it first for that reason.
    posix::StorageWriter::Write write() {
        return [this](const std::string& value, std::string& error) {
            // The index counts from 1, being the size after the push. The first write passes once
            // allowed is 1, the second once it is 2.
            std::size_t index = state.update([&](State& s) {
                s.started.push_back(value);
                return s.started.size();
            });
            state.waitFor([index](State& s) { return s.allowed >= index; });
            const bool fail = state.read([](State& s) { return s.fail; });
            if (fail) {
                error = "disk full";
            }
            return !fail;
        };
    }
    // Sets a total and not an increment: allow(2) lets the first two writes finish, however many
    // were allowed before.
    void allow(std::size_t writes) {
        state.update([writes](State& s) { return s.allowed = writes; });
    }
    bool waitStarted(std::size_t writes) {
        return state.waitFor([writes](State& s) { return s.started.size() >= writes; });
    }
    std::vector<std::string> started() {
        return state.read([](State& s) { return s.started; });
    }

    Guarded<State> state;
};

struct CoalesceCase {
    const char* name;
    bool fail;
    int status;
    std::string message;
};

TEST(StorageWriterTest, SavesDuringAWriteAreCoalescedAndEachGetsTheResultOfTheWriteCarryingIt) {
    const std::vector<CoalesceCase> cases = {
        {"writes succeed", false, 0, ""},
        {"writes fail", true, 1, "disk full"},
    };
    for (const CoalesceCase& c : cases) {
        SCOPED_TRACE(c.name);
        HeldWrites held;
        // Set before the writer exists, so the first write already sees it.
        held.state.update([&](HeldWrites::State& s) { return s.fail = c.fail; });
        posix::StorageWriter writer(held.write());
        const std::size_t before = savedCount();
        writer.save(&onSaved, "a");
        // Makes sure "a" has left the queue and is being written. Otherwise a later save could
        // replace it and the list of writes would differ.
        ASSERT_TRUE(held.waitStarted(1));
        EXPECT_EQ(writer.unwritten(), "a");  // being written
        writer.save(&onSaved, "b");
        writer.save(nullptr, "c");  // no callback: still written
        writer.save(&onSaved, "d");
        EXPECT_EQ(writer.unwritten(), "d");  // waiting

        // Two writes are enough for four saves: "a", already running, and "d", which replaced "b"
        // and "c" while they waited.
        held.allow(2);
        // Three callbacks, since "c" was saved without one. The callback of "b" reports the result
        // of writing "d".
        const std::vector<Saved> answered = waitForSaved(before, 3);
        ASSERT_EQ(answered.size(), 3u);
        for (const Saved& saved : answered) {
            EXPECT_EQ(saved.status, c.status);
            EXPECT_EQ(saved.message, c.message);
        }
        EXPECT_EQ(held.started(), (std::vector<std::string>{"a", "d"}));
        // A value no longer counts as unwritten once its write is over, even if that write failed.
        EXPECT_EQ(writer.unwritten(), std::nullopt);
    }
}

struct ShutdownCase {
    const char* name;
    std::chrono::seconds graceLeft;
    std::vector<std::string> written;
    // The status expected for "b", the value still waiting when shutdown begins.
    int lastStatus;
};

TEST(StorageWriterTest, ShutdownWritesTheWaitingValueOnlyWithinTheGrace) {
    const std::vector<ShutdownCase> cases = {
        {"within the grace", std::chrono::seconds(60), {"a", "b"}, 0},
        {"grace over", std::chrono::seconds(0), {"a"}, 1},
    };
    for (const ShutdownCase& c : cases) {
        SCOPED_TRACE(c.name);
        HeldWrites held;
        const std::size_t before = savedCount();
        {
            posix::StorageWriter writer(held.write());
            writer.save(&onSaved, "a");
            ASSERT_TRUE(held.waitStarted(1));
            writer.save(&onSaved, "b");
            // The deadline is set while "a" is still held, so "b" cannot be written before it
            // applies. With a grace of 0 it has passed by the time "a" finishes.
            writer.beginShutdown(posix::StorageWriter::Clock::now() + c.graceLeft);
            // Both writes are let through in both cases, so if "b" is not written, the deadline is
            // the cause and not the held write.
            held.allow(2);
            writer.finish();
            // Once finished, a save is answered at once.
            writer.save(&onSaved, "late");
        }
        const std::vector<Saved> answered = waitForSaved(before, 3);
        ASSERT_EQ(answered.size(), 3u);
        // The write already running when shutdown began completes normally, even with no grace
        // left.
        EXPECT_EQ(answered[0].status, 0);
        EXPECT_EQ(answered[1].status, c.lastStatus);
        EXPECT_EQ(answered[2].message, posix::StorageWriter::kShutdownText);
        EXPECT_EQ(held.started(), c.written);
    }
}

// Sets or clears an environment variable for one test, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the variable changes, because the pointer from getenv may
        // not stay valid after setenv or unsetenv.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        // Null removes the variable while an empty string sets it to empty; the table below needs
        // both.
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // With no remembered value the variable did not exist, so it is removed again instead of
        // being left empty.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // The pointer is kept without a copy, so the name must outlive this object, as a string
    // literal does.
    const char* name_;
    std::optional<std::string> old_;
};

struct DefaultDirCase {
    const char* name;
    const char* xdgStateHome;
    const char* home;
    const char* expected;
};

TEST(PosixStorageTest, DefaultDirectoryFollowsXdgStateHomeThenHome) {
    const std::vector<DefaultDirCase> cases = {
        {"XDG_STATE_HOME wins", "/x/state", "/home/u", "/x/state/velmora"},
        {"no XDG_STATE_HOME", nullptr, "/home/u", "/home/u/.local/state/velmora"},
        {"empty XDG_STATE_HOME", "", "/home/u", "/home/u/.local/state/velmora"},
        {"relative XDG_STATE_HOME is ignored", "rel/state", "/home/u",
         "/home/u/.local/state/velmora"},
    };
    for (const DefaultDirCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are restored at the end of each round, so no case sees the settings of
        // the one before.
        ScopedEnv xdg("XDG_STATE_HOME", c.xdgStateHome);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(PosixPlatform::defaultStorageDirectory(), c.expected);
    }
    // Declared before the platform, so the platform is destroyed before the variable is restored.
    // The options name no storage directory, which makes the constructor fall back to the default
    // one.
    ScopedEnv xdg("XDG_STATE_HOME", "/y");
    PosixPlatformOptions options;
    options.consoleSink = [](const std::string&) {};
    PosixPlatform platform(options);
    EXPECT_EQ(platform.storageDirectory(), "/y/velmora");
}

}  // namespace
}  // namespace Velmora
