/*
 * Exercises a JSON settings file and the store of global shortcuts built on it, each test inside a
 * temporary home. Persistence is checked by opening a second UserDefaults on the same path, so
 * what it reads has come through the disk. The shortcut tests hand a UserDefaults to a
 * GlobalShortcutStore, which falls back to a shortcut's default when no usable entry exists.
 * Grabber derives from that store to expose which shortcuts it wants held, to deliver key-downs by
 * name and to count change notices.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/GlobalShortcutStore.hpp"
#include "base/UserDefaults.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
namespace fs = std::filesystem;

namespace {

class TempConfig : public ::testing::Test {
protected:
    // Declared first because members initialize in order: the path from defaultFile() is worked
    // out only once the temporary home exists, and that path lies under its config folder.
    test::TempHome home;
    fs::path dir = home.root();
    fs::path file = UserDefaults::defaultFile();
};

}  // namespace

using UserDefaultsTest = TempConfig;

TEST_F(UserDefaultsTest, KeepsValuesAcrossInstancesAndWritesNoTemporaryFileBeside) {
    {
        UserDefaults defaults(file);
        EXPECT_FALSE(defaults.contains("a"));
        EXPECT_TRUE(defaults.set("a", 1));
        EXPECT_TRUE(defaults.set("b", {{"x", "y"}}));
    }
    UserDefaults again(file);
    EXPECT_EQ(again.value("a"), nlohmann::json(1));
    EXPECT_EQ(again.value("b"), (nlohmann::json{{"x", "y"}}));
    EXPECT_FALSE(again.value("c").has_value());
    std::vector<fs::path> inFolder(fs::directory_iterator(file.parent_path()), {});
    EXPECT_EQ(inFolder, std::vector<fs::path>{file}) << "no temporary file is left beside it";
}

TEST_F(UserDefaultsTest, NotifiesOnlyRealChangesAfterTheyAreStored) {
    UserDefaults defaults(file);
    std::vector<std::string> changed;
    // Reading the value back inside the callback shows the order: an entry such as k=2 can appear
    // only if the new value was already in place when the observer ran.
    auto connection = defaults.observe([&](const std::string& key) {
        changed.push_back(key + "=" + (defaults.value(key) ? defaults.value(key)->dump() : "gone"));
    });
    defaults.set("k", 1);
    defaults.set("k", 1);  // same value: nobody told
    defaults.set("k", 2);
    defaults.remove("k");
    defaults.remove("k");  // absent: nobody told
    EXPECT_EQ(changed, (std::vector<std::string>{"k=1", "k=2", "k=gone"}));
    EXPECT_FALSE(UserDefaults(file).contains("k"));
}

TEST_F(UserDefaultsTest, CorruptFileIsKeptAsideNotOverwritten) {
    fs::create_directories(file.parent_path());
    // The unnamed stream closes at the end of this statement, so the broken text is written out
    // before UserDefaults opens the file.
    std::ofstream(file) << "{ not json";
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.contains("a"));
    defaults.set("a", true);
    std::ifstream aside(file.string() + ".invalid");
    std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "{ not json");
    EXPECT_EQ(UserDefaults(file).value("a"), nlohmann::json(true));
}

TEST_F(UserDefaultsTest, FailedWriteIsReportedAndTheValueKept) {
    // The folder the file should go into is a plain file: nothing can be written there.
    fs::create_directories(dir);
    std::ofstream(dir / "blocker") << "x";
    UserDefaults defaults(dir / "blocker" / "defaults.json");
    // The failure concerns the disk only: set returns false, yet the same instance goes on
    // answering 5.
    EXPECT_FALSE(defaults.set("a", 5));
    EXPECT_EQ(defaults.value("a"), nlohmann::json(5));
}

TEST_F(UserDefaultsTest, DefaultFileIsInTheUserDefaultsFolder) {
    EXPECT_EQ(UserDefaults::defaultFile(), home.config() / "Larkscriber" / "defaults.json");
}

using GlobalShortcutStoreTest = TempConfig;

TEST_F(GlobalShortcutStoreTest, DefaultUntilChangedClearedStaysClearedAcrossLaunches) {
    const auto& name = platform::shortcuts::rewriteSelection;
    {
        UserDefaults defaults(file);
        GlobalShortcutStore store(defaults);
        EXPECT_EQ(store.shortcut(name), (platform::Shortcut{14, 0x300}));
        store.setShortcut(name, platform::Shortcut{15, 0x100});
        EXPECT_EQ(defaults.value(GlobalShortcutStore::key("rewriteSelection")),
                  (nlohmann::json{{"keyCode", 15}, {"modifiers", 256}}));
        // Clearing must leave a trace in the file, since a missing entry would bring the default
        // back at the next launch.
        store.setShortcut(platform::shortcuts::commandPalette, std::nullopt);
    }
    UserDefaults defaults(file);
    GlobalShortcutStore store(defaults);
    EXPECT_EQ(store.shortcut(name), (platform::Shortcut{15, 0x100}));
    EXPECT_EQ(store.shortcut(platform::shortcuts::commandPalette), std::nullopt);
}

TEST_F(GlobalShortcutStoreTest, AnEntryThatIsNoCombinationCountsAsAbsent) {
    UserDefaults defaults(file);
    GlobalShortcutStore store(defaults);
    const auto& name = platform::shortcuts::commandPalette;
    // Valid JSON of the wrong shape: a string, a missing modifiers field, a negative key code,
    // 2^40, which exceeds 32 bits, and a fraction. Each must yield the default rather than a
    // truncated or converted number.
    for (const nlohmann::json& bad : {nlohmann::json("Ctrl+Space"), nlohmann::json{{"keyCode", 49}},
                                      nlohmann::json{{"keyCode", -1}, {"modifiers", 0}},
                                      nlohmann::json{{"keyCode", 49}, {"modifiers", 1ull << 40}},
                                      nlohmann::json{{"keyCode", 4.5}, {"modifiers", 0}}}) {
        defaults.set(GlobalShortcutStore::key(name.name), bad);
        EXPECT_EQ(store.shortcut(name), name.defaultShortcut) << bad.dump();
    }
}

namespace {

// What a platform's component sees of the store.
class Grabber final : public GlobalShortcutStore {
public:
    using GlobalShortcutStore::GlobalShortcutStore;
    using GlobalShortcutStore::fire;
    // Formats entries as name keyCode:modifiers in decimal, so the default of 14 with 0x300 reads
    // "rewriteSelection 14:768".
    std::vector<std::string> held() const {
        std::vector<std::string> out;
        for (const auto& w : wanted()) {
            out.push_back(w.name + " " + std::to_string(w.shortcut.keyCode) + ":" +
                          std::to_string(w.shortcut.modifiers));
        }
        return out;
    }
    int changes = 0;

private:
    void changed() override { ++changes; }
};

}  // namespace

TEST_F(GlobalShortcutStoreTest, HoldsWhatHasAHandlerAndACombinationWhileEnabled) {
    UserDefaults defaults(file);
    Grabber shortcuts(defaults);
    int edits = 0;
    auto connection = shortcuts.observeEdits([&] { ++edits; });
    int runs = 0;
    shortcuts.onKeyDown(platform::shortcuts::rewriteSelection, [&] { ++runs; });
    // The palette has no handler yet: not held.
    EXPECT_EQ(shortcuts.held(), std::vector<std::string>{"rewriteSelection 14:768"});

    shortcuts.setEnabled(false);
    EXPECT_TRUE(shortcuts.held().empty());
    shortcuts.fire("rewriteSelection");
    EXPECT_EQ(runs, 0) << "a key-down that arrives after switching off runs nothing";
    shortcuts.setEnabled(true);
    shortcuts.fire("rewriteSelection");
    EXPECT_EQ(runs, 1);

    shortcuts.setShortcut(platform::shortcuts::rewriteSelection, std::nullopt);
    EXPECT_TRUE(shortcuts.held().empty());
    EXPECT_EQ(edits, 1);
    // Calls to fire add nothing to this count, and of the four changes only the last is an edit,
    // so edits stays at 1.
    EXPECT_EQ(shortcuts.changes, 4);  // handler, off, on, edit
    shortcuts.setEnabled(true);       // no change
    EXPECT_EQ(shortcuts.changes, 4);
}

TEST_F(GlobalShortcutStoreTest, AHandlerMayReplaceItselfWhileItRuns) {
    UserDefaults defaults(file);
    Grabber shortcuts(defaults);
    std::vector<std::string> ran;
    const std::string tag = "first";  // owned by the closure that replaces itself
    // The inner onKeyDown replaces the handler that is still running, and tag is read after that.
    // The store therefore has to keep the running closure alive until it returns, or tag would be
    // gone. The new handler runs from the next fire on.
    shortcuts.onKeyDown(platform::shortcuts::commandPalette, [&, tag] {
        shortcuts.onKeyDown(platform::shortcuts::commandPalette, [&] { ran.push_back("second"); });
        ran.push_back(tag);
    });
    shortcuts.fire("commandPalette");
    shortcuts.fire("commandPalette");
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}
