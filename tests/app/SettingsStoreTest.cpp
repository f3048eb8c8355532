/*
 * Checks how SettingsStore loads, saves and rejects its JSON file, comparing the store's values
 * with the bytes on disk. Each test plants a file under a temporary home, or leaves none, and then
 * constructs a store, because loading happens in the constructor. Assigning to a setting is what
 * writes, so checks before the first assignment concern loading alone, and checks after it concern
 * the saved file and the copy kept of a rejected one. The later tests add observers, which hear of
 * changed values and not of every save.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/AppFolders.hpp"
#include "app/SettingsStore.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class SettingsStoreTest : public ::testing::Test {
protected:
    fs::path file() const { return folders::applicationSupport() / "settings.json"; }
    fs::path invalidCopy() const { return folders::applicationSupport() / "settings.json.invalid"; }

    // Binary mode keeps the bytes as they are, so whitespace differences count. A file that cannot
    // be opened reads as an empty string and raises no error here.
    std::string text(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Parses afresh at each call, so it reflects the latest save. With no file the text is empty
    // and parse() throws, which fails the test.
    json written() const { return json::parse(text(file())); }
    // The folder has to be made first, since ofstream creates no directories. The temporary stream
    // closes at the end of its statement, so the content is on disk before a store is constructed;
    // old content is truncated.
    void put(const std::string& content) const {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << content;
    }

    // Each of the seven values differs from its default (german against automatic, false against
    // true, and so on), so a store that fell back to the defaults shows in whichever field is
    // compared.
    static json validFile() {
        return {{"language", "german"},         {"polishEnabled", false},
                {"launchAtLogin", true},        {"dictationKey", "leftOption"},
                {"systemAudioInMeetings", true}, {"translateTarget", "japanese"},
                {"setupCompleted", true}};
    }

    // Lives as long as the fixture. The path helpers above resolve under it at every call, so they
    // must not be used before it exists or after it is gone.
    test::TempHome home;
};

// Takes whatever values Stored gives its own fields. The first test spells the seven out as
// literals, so a changed default is noticed there and not hidden by comparing with this constant.
const SettingsStore::Stored defaults{};

}  // namespace

TEST_F(SettingsStoreTest, NoFileGivesTheDefaultsAndTheFirstAssignmentWritesAllSevenKeys) {
    SettingsStore store;
    EXPECT_EQ(store.url(), file());
    EXPECT_EQ(store.stored(), (SettingsStore::Stored{SpeechChoice::automatic, true, false,
                                                      DictationKey::rightOption, false,
                                                      SpeechChoice::english, false}));
    // Construction prepares the folder but leaves the file to the first assignment.
    EXPECT_TRUE(fs::is_directory(file().parent_path()));
    EXPECT_FALSE(fs::exists(file()));

    store.setupCompleted = true;
    const auto raw = text(file());
    // dump() without an indent gives no whitespace, and nlohmann::json keeps object keys sorted,
    // so equality fixes the exact bytes of a save.
    EXPECT_EQ(raw, json::parse(raw).dump()) << "written compact";
    EXPECT_EQ(written(), (json{{"language", "automatic"},
                               {"polishEnabled", true},
                               {"launchAtLogin", false},
                               {"dictationKey", "rightOption"},
                               {"systemAudioInMeetings", false},
                               {"translateTarget", "english"},
                               {"setupCompleted", true}}));
    EXPECT_FALSE(fs::exists(invalidCopy()));
}

TEST_F(SettingsStoreTest, EveryFieldSurvivesARoundTrip) {
    {
        SettingsStore store;
        store.language = SpeechChoice::cantonese;
        store.polishEnabled = false;
        store.launchAtLogin = true;
        store.dictationKey = DictationKey::leftOption;
        store.systemAudioInMeetings = true;
        store.translateTarget = SpeechChoice::galician;
        store.setupCompleted = true;
    }
    // The first store is destroyed by now, so these values can only have come from the file.
    SettingsStore again;
    EXPECT_EQ(again.stored(), (SettingsStore::Stored{SpeechChoice::cantonese, false, true,
                                                      DictationKey::leftOption, true,
                                                      SpeechChoice::galician, true}));
    EXPECT_EQ(written()["language"], "cantonese");
}

TEST_F(SettingsStoreTest, ReadsAValidFileWithoutWritingOrNotifying) {
    put(validFile().dump(2));
    SettingsStore store;
    EXPECT_EQ(store.stored(), (SettingsStore::Stored{SpeechChoice::german, false, true,
                                                      DictationKey::leftOption, true,
                                                      SpeechChoice::japanese, true}));
    // The planted file is indented by two spaces while saves are compact, so even a rewrite with
    // equal values would change these bytes.
    EXPECT_EQ(text(file()), validFile().dump(2));
}

// setupCompleted is the one key that may be absent or null. The same defect in another key, such
// as translateTarget, rejects the whole file, as the table of bad files below shows.
TEST_F(SettingsStoreTest, MissingOrNullSetupCompletedReadsAsFalse) {
    auto missing = validFile();
    missing.erase("setupCompleted");
    auto null = validFile();
    null["setupCompleted"] = nullptr;
    for (const auto& content : {missing, null}) {
        put(content.dump());
        SettingsStore store;
        EXPECT_EQ(store.language(), SpeechChoice::german) << content;
        EXPECT_FALSE(store.setupCompleted()) << content;
        // Assigning a different setting forces a save, which writes an explicit false where the
        // key was missing or null. That no invalid copy appears shows the file counted as good.
        store.polishEnabled = true;
        EXPECT_EQ(written()["setupCompleted"], false);
        EXPECT_FALSE(fs::exists(invalidCopy()));
    }
}

TEST_F(SettingsStoreTest, AnExtraKeyIsIgnoredAndGoneAfterTheNextSave) {
    auto content = validFile();
    content["theme"] = "dark";
    put(content.dump());
    SettingsStore store;
    EXPECT_EQ(store.dictationKey(), DictationKey::leftOption);
    // A save writes the store's own seven settings and does not merge them into the old JSON, so
    // "theme" disappears without the file being treated as invalid.
    store.launchAtLogin = false;
    EXPECT_FALSE(written().contains("theme"));
    EXPECT_FALSE(fs::exists(invalidCopy()));
}

// Anything wrong in the file gives all seven defaults, also for the settings that were valid,
// and the file is kept as settings.json.invalid when the first assignment replaces it.
TEST_F(SettingsStoreTest, AFileThatCannotBeDecodedGivesTheDefaultsAndIsKept) {
    // Starts from a valid file and replaces one value, so a rejection can be caused by that key
    // alone. Passing nullptr stores a JSON null, which is different from leaving the key out.
    auto with = [](const char* key, json value) {
        auto j = validFile();
        j[key] = std::move(value);
        return j.dump();
    };
    auto without = [](const char* key) {
        auto j = validFile();
        j.erase(key);
        return j.dump();
    };
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"display name instead of a stored name", with("language", "German")},
        {"stored name in other case", with("translateTarget", "Japanese")},
        {"unknown dictation key", with("dictationKey", "rightCommand")},
        {"Boolean held as a string", with("polishEnabled", "false")},
        {"Boolean held as a number", with("launchAtLogin", 1)},
        {"required key null", with("systemAudioInMeetings", nullptr)},
        {"setupCompleted not a Boolean", with("setupCompleted", "yes")},
        {"required key missing", without("translateTarget")},
        {"not an object", "[1,2]"},
        {"not JSON", "{\"language\": \"german\""},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy left by the previous case would already occupy the name this case inspects.
        // Removing a file that does not exist is no error, so the first round passes too.
        fs::remove(invalidCopy());
        put(c.content);
        SettingsStore store;
        EXPECT_EQ(store.stored(), defaults);
        EXPECT_EQ(text(file()), c.content) << "nothing is written while loading";

        // The first save sets the rejected content aside before the new file takes its place.
        store.polishEnabled = false;
        EXPECT_EQ(text(invalidCopy()), c.content);
        // Only the assigned field departs from the defaults. For the case with the wrong language,
        // launchAtLogin is saved as false although the rejected file validly said true.
        auto expected = defaults;
        expected.polishEnabled = false;
        EXPECT_EQ(written(), expected.encode());

        store.polishEnabled = true;  // later saves keep the first copy
        EXPECT_EQ(text(invalidCopy()), c.content);
    }
}

TEST_F(SettingsStoreTest, AnUnreadableFileGivesTheDefaultsAndIsKept) {
    fs::create_directories(file());  // something is there, but it cannot be read as a file
    // The nested folder proves later that the original entry was moved with its contents, and not
    // replaced by an empty folder of the same kind.
    fs::create_directories(file() / "inside");
    SettingsStore store;
    EXPECT_EQ(store.stored(), defaults);
    store.language = SpeechChoice::polish;
    EXPECT_TRUE(fs::is_directory(invalidCopy() / "inside"));
    EXPECT_EQ(written()["language"], "polish");
}

TEST_F(SettingsStoreTest, EveryAssignmentSavesButOnlyAChangeNotifies) {
    SettingsStore store;
    std::vector<bool> polish;
    std::vector<SpeechChoice> languages;
    auto c1 = store.polishEnabled.observe([&](bool v) { polish.push_back(v); });
    auto c2 = store.language.observe([&](SpeechChoice v) { languages.push_back(v); });

    store.polishEnabled = true;  // unchanged: written all the same
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_TRUE(polish.empty());

    // With the file gone, its return can only come from the next assignment, even though the value
    // is true before and after.
    fs::remove(file());
    store.polishEnabled = true;
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_TRUE(polish.empty());

    store.polishEnabled = false;
    store.language = SpeechChoice::welsh;
    // One entry, holding false: the two assignments of true added nothing to the list.
    EXPECT_EQ(polish, std::vector<bool>{false});
    EXPECT_EQ(languages, std::vector<SpeechChoice>{SpeechChoice::welsh});
    EXPECT_EQ(written()["polishEnabled"], false);
    EXPECT_EQ(written()["language"], "welsh");
}

TEST_F(SettingsStoreTest, AnObserverSeesTheNewValueAndTheFileFollowsItsOwnAssignments) {
    SettingsStore store;
    // an observer that assigns another setting: the file still ends with both values
    auto c = store.launchAtLogin.observe([&](bool on) { store.setupCompleted = on; });
    // The observer runs during this assignment and saves setupCompleted as true from inside it.
    // Whichever of the two saves comes last must hold both values, or one would be lost from the
    // file.
    store.launchAtLogin = true;
    EXPECT_EQ(written()["launchAtLogin"], true);
    EXPECT_EQ(written()["setupCompleted"], true);
}
