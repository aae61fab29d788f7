// PosixPlatform storage: round trip, fresh installation, directory creation,
// unwritable and unreadable locations, concurrent saves, the default directory.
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

#include "vrl/posix_platform.h"
#include "tests/posix/test_support.h"

namespace Velmora {
namespace {

using testing::TempDir;

struct Saved {
    int calls = 0;
    int status = 0;
    std::string message;
};
thread_local Saved lastSave;

void onSaved(int status, const char* message, int length) {
    ++lastSave.calls;
    lastSave.status = status;
    lastSave.message =
        message != nullptr ? std::string(message, static_cast<std::size_t>(length)) : "";
}

struct Loaded {
    int calls = 0;
    int status = 0;
    bool dataNull = false;
    int length = 0;
    std::string text;
};

void onLoaded(void* userData, int status, const char* data, int length) {
    auto* loaded = static_cast<Loaded*>(userData);
    ++loaded->calls;
    loaded->status = status;
    loaded->dataNull = data == nullptr;
    loaded->length = length;
    loaded->text = data != nullptr ? data : "";
}

Saved save(PosixPlatform& platform, const std::string& text) {
    lastSave = {};
    platform.save_data(&onSaved, text.c_str(), static_cast<int>(text.size()));
    return lastSave;
}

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
    return st.st_mode & 07777;
}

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

    EXPECT_EQ(save(platform, "{\"clid\":\"3\"}").status, 0);
    loaded = load(platform);
    EXPECT_EQ(loaded.text, "{\"clid\":\"3\"}");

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
    EXPECT_FALSE(loaded.dataNull);
    EXPECT_EQ(loaded.text, "");
    EXPECT_EQ(loaded.length, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "not"));  // loading creates nothing
}

TEST(PosixStorageTest, SaveCreatesMissingDirectoriesPrivately) {
    TempDir dir;
    PosixPlatform platform(storageIn(dir / "a/b/c"));
    EXPECT_EQ(save(platform, "x").status, 0);
    for (const char* sub : {"a", "a/b", "a/b/c"}) {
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

    const Saved saved = save(platform, "x");
    EXPECT_NE(saved.status, 0);
    EXPECT_FALSE(saved.message.empty());
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{PosixPlatform::kStorageFileName});
}

TEST(PosixStorageTest, ConcurrentSavesLeaveOneWholeValue) {
    TempDir dir;
    PosixPlatform platform(storageIn(dir.path()));
    std::vector<std::string> values;
    for (int i = 0; i < 8; ++i) {
        values.push_back(
            std::string(1000 + static_cast<std::size_t>(i), static_cast<char>('a' + i)));
    }
    std::vector<std::thread> savers;
    for (const std::string& value : values) {
        savers.emplace_back([&platform, &value] {
            for (int round = 0; round < 10; ++round) {
                EXPECT_EQ(save(platform, value).status, 0);
            }
        });
    }
    for (std::thread& t : savers) {
        t.join();
    }
    const std::string text = load(platform).text;
    EXPECT_NE(std::find(values.begin(), values.end(), text), values.end());
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{PosixPlatform::kStorageFileName});
}

// Sets or clears an environment variable for one test, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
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
        ScopedEnv xdg("XDG_STATE_HOME", c.xdgStateHome);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(PosixPlatform::defaultStorageDirectory(), c.expected);
    }
    ScopedEnv xdg("XDG_STATE_HOME", "/y");
    PosixPlatformOptions options;
    options.consoleSink = [](const std::string&) {};
    PosixPlatform platform(options);
    EXPECT_EQ(platform.storageDirectory(), "/y/velmora");
}

}  // namespace
}  // namespace Velmora
