/*
 * Works out the application's folders from the environment at each call and creates folders on
 * request. Data and configuration paths share one rule, xdg(), which falls back to home().
 */
#include "base/AppFolders.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace lark::folders {
namespace {

// With HOME unset or empty, the system's temporary folder takes its place.
std::filesystem::path home() {
    const char* h = std::getenv("HOME");
    return (h && *h) ? std::filesystem::path(h) : std::filesystem::temp_directory_path();
}

// An XDG base folder: the variable when it holds an absolute path, else the default under home.
std::filesystem::path xdg(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    if (v && *v) {
        std::filesystem::path p(v);
        if (p.is_absolute()) return p;
    }
    return home() / fallback;
}

}  // namespace

std::filesystem::path applicationSupport() {
    return xdg("XDG_DATA_HOME", ".local/share") / "Larkscriber";
}

std::filesystem::path models() { return applicationSupport() / "Models"; }

std::filesystem::path userDefaults() { return xdg("XDG_CONFIG_HOME", ".config") / "Larkscriber"; }

bool createPrivateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    // Parents come first, as mkdir makes a single level; this also gives each new level mode 0700.
    // The recursion ends at an existing folder, at the root, which is its own parent, or at a bare
    // relative name.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (!createPrivateFolder(folder.parent_path())) return false;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
    return std::filesystem::is_directory(folder, ec);  // made meanwhile by someone else
}

}  // namespace lark::folders
