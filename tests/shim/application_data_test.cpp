// SPDX-License-Identifier: Apache-2.0
// LocalSettings of the stand-in: values kept in a file across a simulated
// restart, the kinds of values taken, the failure switch and a file that
// cannot be written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shim/Testing.h"
#include "shim/Windows.Storage.h"

using Platform::Object;
using Platform::Ref;
using Platform::String;
using Windows::Foundation::Collections::IPropertySet;
using Windows::Storage::ApplicationData;

namespace {

// Fetches the current instance on each call, so after a restart it reaches the new one. While the
// failure switch is on it raises at Current(), before any set is returned.
Ref<IPropertySet> values() {
    return ApplicationData::Current()->LocalSettings()->Values();
}

// Boxed values are compared through ToString, so equal text doesn't prove an equal type. A null
// object and an empty string both give empty text; check for absence with Lookup or HasKey
// instead.
std::u16string textOf(const Ref<Object>& o) {
    auto s = o ? o->ToString() : Ref<String>();
    return s ? std::u16string(s->Data(), s->Length()) : std::u16string();
}

// Gives each test its own new directory, in which the settings file does not exist yet.
class LocalSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vrl-shim-settings-XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern must be a writable array. A failed
        // assertion leaves SetUp before dir_ is set, and the test body is skipped.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = dir_ + "/settings.dat";
        shim::setLocalSettingsFile(file_);
    }
    void TearDown() override {
        // The switch and the file path live in the shim, not in the fixture, so they are reset
        // here even when a test stops early.
        shim::failLocalSettings(S_OK);
        shim::setLocalSettingsFile("");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
    std::string file_;
};

}  // namespace

TEST_F(LocalSettings, ValuesSurviveARestart) {
    auto before = ApplicationData::Current();
    EXPECT_TRUE(before == ApplicationData::Current());
    // Insert returns false for a new key and true when it replaces a value, as the next call does.
    EXPECT_FALSE(
        values()->Insert(Ref<String>(u"VelmoraStuff"), Ref<String>(u"{\"clid\":\"1.2\"}")));
    EXPECT_TRUE(values()->Insert(Ref<String>(u"VelmoraStuff"), Ref<String>(u"line\nbreak \u00e9")));
    values()->Insert(Ref<String>(u"flag"), Platform::box(true));
    values()->Insert(Ref<String>(u"small"), Platform::box(std::int32_t{-7}));
    // 2 to the power of 40 is 1099511627776, too large for 32 bits, so a narrowed value would
    // show.
    values()->Insert(Ref<String>(u"large"), Platform::box(std::int64_t{1} << 40));
    values()->Insert(Ref<String>(u"real"), Platform::box(0.1));

    shim::restartApplicationData();
    // Holding the old instance keeps its address in use, so the new one cannot compare equal by
    // chance.
    EXPECT_FALSE(before == ApplicationData::Current());
    auto after = values();
    // Six inserts but five keys, as VelmoraStuff was written twice.
    EXPECT_EQ(after->Size(), 5u);
    EXPECT_EQ(textOf(after->Lookup(Ref<String>(u"VelmoraStuff"))), u"line\nbreak \u00e9");
    // The text check alone would accept another type with the same text; the cast shows a String
    // came back.
    EXPECT_TRUE(Platform::dynamic_ref_cast<String>(after->Lookup(Ref<String>(u"VelmoraStuff"))));
    EXPECT_EQ(textOf(after->Lookup(Ref<String>(u"flag"))), u"true");
    EXPECT_EQ(textOf(after->Lookup(Ref<String>(u"small"))), u"-7");
    EXPECT_EQ(textOf(after->Lookup(Ref<String>(u"large"))), u"1099511627776");
    EXPECT_EQ(textOf(after->Lookup(Ref<String>(u"real"))), u"0.1");

    std::vector<std::u16string> keys;
    for (auto pair : *after) {
        keys.emplace_back(pair->Key()->Data());
    }
    // Uppercase V sorts before the lowercase letters, and large and real now precede small, which
    // was inserted before them.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"VelmoraStuff", u"flag", u"large", u"real",
                                                 u"small"}));  // ordinal order

    after->Remove(Ref<String>(u"flag"));
    after->Remove(Ref<String>(u"missing"));  // nothing
    shim::restartApplicationData();
    EXPECT_FALSE(values()->HasKey(Ref<String>(u"flag")));
    EXPECT_EQ(values()->Size(), 4u);
}

TEST_F(LocalSettings, MissingKeyGivesNullAndFreshFileGivesNothing) {
    EXPECT_EQ(values()->Size(), 0u);
    EXPECT_FALSE(values()->Lookup(Ref<String>(u"VelmoraStuff")));
}

TEST_F(LocalSettings, MemoryOnlyValuesAreForgottenAtRestart) {
    shim::setLocalSettingsFile("");
    values()->Insert(Ref<String>(u"k"), Ref<String>(u"v"));
    EXPECT_TRUE(values()->HasKey(Ref<String>(u"k")));
    shim::restartApplicationData();
    EXPECT_FALSE(values()->HasKey(Ref<String>(u"k")));
}

TEST_F(LocalSettings, UnsupportedValuesAndEmptyKeysAreRefused) {
    EXPECT_THROW(values()->Insert(Ref<String>(u"k"), nullptr), Platform::InvalidArgumentException);
    EXPECT_THROW(values()->Insert(Ref<String>(u"k"), Platform::box(std::uint8_t{1})),
                 Platform::InvalidArgumentException);
    EXPECT_THROW(values()->Insert(Ref<String>(u""), Ref<String>(u"v")),
                 Platform::InvalidArgumentException);
    // A refused insert leaves nothing behind.
    EXPECT_EQ(values()->Size(), 0u);
}

TEST_F(LocalSettings, FailureSwitchMakesEveryAccessRaise) {
    // Taken before the switch is set, so that the calls below test the set itself and not
    // Current().
    auto held = values();
    shim::failLocalSettings(E_ACCESSDENIED);
    EXPECT_THROW(ApplicationData::Current(), Platform::Exception);
    EXPECT_THROW(held->Lookup(Ref<String>(u"k")), Platform::Exception);
    EXPECT_THROW(held->Insert(Ref<String>(u"k"), Ref<String>(u"v")), Platform::Exception);
    // Caught by hand because the HRESULT is checked too, not just the type.
    try {
        held->Size();
        ADD_FAILURE() << "Size did not raise";
    } catch (const Platform::Exception& e) {
        EXPECT_EQ(e.HResult(), E_ACCESSDENIED);
    }
    shim::failLocalSettings(S_OK);
    EXPECT_EQ(held->Size(), 0u);
}

TEST_F(LocalSettings, UnwritableFileRaisesAndUndoesTheChange) {
    // The parent directory is never created, so the file cannot be opened for writing.
    shim::setLocalSettingsFile(dir_ + "/no-such-directory/settings.dat");
    EXPECT_THROW(values()->Insert(Ref<String>(u"k"), Ref<String>(u"v")),
                 Platform::FailureException);
    EXPECT_FALSE(values()->HasKey(Ref<String>(u"k")));
}

TEST_F(LocalSettings, CorruptFileGivesNoValues) {
    {
        // The inner scope closes the stream, so the text is in the file before the restart.
        std::ofstream out(file_, std::ios::binary);
        out << "vrl-shim-settings 1\ns 99 1\nxx";
    }
    shim::restartApplicationData();
    EXPECT_EQ(values()->Size(), 0u);
    values()->Insert(Ref<String>(u"k"), Ref<String>(u"v"));  // rewrites the file whole
    shim::restartApplicationData();
    EXPECT_EQ(values()->Size(), 1u);
}
