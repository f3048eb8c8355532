/*
 * Checks the autostart entry that starts the app at login: its text, its place and its life on
 * disk. The quoting tests read an entry back with GLib, as a desktop would, and compare the
 * resulting command with the path that went in. The others register and unregister in a temporary
 * home and ask for the status in between.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/XdgLoginItem.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
using platform::LoginItemStatus;

namespace {

// What a desktop does with an autostart entry's Exec line: the key file's escapes, the field
// codes, then the quoting, as GLib reads them.
std::vector<std::string> commandOf(const std::string& entryText) {
    GKeyFile* file = g_key_file_new();
    // GLib requires this to be null whenever it is passed on. The nesting below keeps to that,
    // since each call is made only after the one before it succeeded.
    GError* error = nullptr;
    std::vector<std::string> argv;
    if (g_key_file_load_from_data(file, entryText.c_str(), entryText.size(), G_KEY_FILE_NONE,
                                  &error)) {
        // Reading the value undoes the first layer, the key file's own escapes, so a doubled
        // backslash becomes one and \n a line break. The returned string belongs to this function.
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
        if (exec) {
            std::string expanded;
            for (const char* p = exec; *p; ++p) {
                if (p[0] == '%' && p[1] == '%') {
                    expanded += '%';
                    ++p;
                } else if (p[0] == '%') {
                    // A lone percent sign would be replaced by the desktop. The marker makes such
                    // a path differ from the original, so a forgotten %% fails the test.
                    expanded += "<field code>";
                    ++p;
                } else {
                    expanded += *p;
                }
            }
            gint argc = 0;
            gchar** parsed = nullptr;
            // Undoes the last layer, the quotes and the backslashes inside them, without running a
            // shell, so $HOME or a backquote stays plain text.
            if (g_shell_parse_argv(expanded.c_str(), &argc, &parsed, &error)) {
                for (gint i = 0; i < argc; ++i) argv.emplace_back(parsed[i]);
                g_strfreev(parsed);
            }
            g_free(exec);
        }
    }
    if (error) g_error_free(error);
    g_key_file_free(file);
    // Stays empty if any step failed, which the callers notice because they expect one argument.
    return argv;
}

}  // namespace

TEST(XdgLoginItem, ExecRunsExactlyTheExecutableWhateverItsPathHolds) {
    // Each path holds characters that one of the three layers treats specially: blanks and quotes,
    // shell expansions, percent signs, backslashes, line breaks and letters outside ASCII.
    const std::string paths[] = {
        "/opt/Larkscriber/larkscriber",
        "/home/a user/My Apps/larkscriber",
        "/home/u/\"quoted\" dir/larkscriber",
        "/home/u/it's/larkscriber",
        "/home/u/$HOME/`id`/$(reboot)/larkscriber",
        "/home/u/100%/%f %U %%/larkscriber",
        "/home/u/back\\slash\\\\/larkscriber",
        "/home/u/semi;colon&amp|pipe>redirect<in*?#~/larkscriber",
        "/home/u/tab\there/new\nline/larkscriber",
        "/home/u/Umlaute äöü 漢字/larkscriber",
    };
    for (const auto& path : paths) {
        const auto argv = commandOf(linux_::autostartEntry(path));
        // More than one argument would mean that a blank or quote split the path; the assertion
        // also guards the access to argv[0].
        ASSERT_EQ(argv.size(), 1u) << path;
        EXPECT_EQ(argv[0], path);
    }
}

TEST(XdgLoginItem, ExecOfAPlainPathIsThePathInQuotes) {
    EXPECT_EQ(linux_::desktopEntryExec("/usr/bin/larkscriber"), "\"/usr/bin/larkscriber\"");
    // The blank needs nothing beyond the quotes, while the percent sign is doubled so that it is
    // not taken for a field code.
    EXPECT_EQ(linux_::desktopEntryExec("/a b/50%"), "\"/a b/50%%\"");
    // Two layers add up here: the quoting turns $ into \$, then the key file escape doubles that
    // backslash, so the file holds \\$x.
    EXPECT_EQ(linux_::desktopEntryExec("/a/$x"), "\"/a/\\\\$x\"");
}

TEST(XdgLoginItem, RegisterWritesTheEntryAndUnregisterRemovesIt) {
    test::TempHome home;
    const auto entry = home.config() / "autostart" / "app.larkscriber.mac.desktop";
    linux_::XdgLoginItem item(entry, "/opt/lark scriber/larkscriber");

    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    item.unregisterItem();  // nothing there: not an error
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    // The blank in the path must survive the way through the file: one argument, not two.
    EXPECT_EQ(commandOf(text.str()), std::vector<std::string>{"/opt/lark scriber/larkscriber"});
    EXPECT_NE(text.str().find("Type=Application\n"), std::string::npos);

    item.registerItem();  // again: still one entry
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    item.unregisterItem();
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
}

TEST(XdgLoginItem, AFolderThatCannotBeMadeIsAnErrorWithItsReason) {
    test::TempHome home;
    std::filesystem::create_directories(home.config());
    // A regular file takes the place of a parent folder, so the folder cannot be created, whatever
    // rights the user running the test has.
    std::ofstream(home.config() / "blocker") << "a file where the folder should be";
    linux_::XdgLoginItem item(home.config() / "blocker" / "autostart" / "x.desktop", "/bin/true");
    try {
        item.registerItem();
        FAIL() << "registering succeeded";
    } catch (const platform::LoginItemError& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    // The failed attempt must not leave a status that claims the app starts at login.
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
}

TEST(XdgLoginItem, TheDefaultEntryLivesInTheUsersAutostartFolder) {
    test::TempHome home;
    EXPECT_EQ(linux_::XdgLoginItem::defaultEntry(),
              home.config() / "autostart" / "app.larkscriber.mac.desktop");
}
