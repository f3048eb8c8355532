/*
 * Makes the folder first, then remembers both variables and points them inside it; the destructor
 * puts the variables back before it deletes the folder. The environment belongs to the whole
 * process, so a path read from it earlier does not follow the change. The data and config folders
 * themselves are not created here.
 */
#pragma once
// A private home for one test: XDG_DATA_HOME and XDG_CONFIG_HOME point into a fresh temporary
// folder for the test's lifetime, so no test touches the real user's files.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace lark::test {

class TempHome {
public:
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "lark-home-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        save("XDG_DATA_HOME", oldData_);
        save("XDG_CONFIG_HOME", oldConfig_);
        ::setenv("XDG_DATA_HOME", data().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    }
    ~TempHome() {
        restore("XDG_DATA_HOME", oldData_);
        restore("XDG_CONFIG_HOME", oldConfig_);
        std::error_code ec;
        // A test may have taken permissions off the folder, and remove_all could not empty it
        // then. Errors go to ec because a destructor must not throw.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data() const { return root_ / "data"; }
    std::filesystem::path config() const { return root_ / "config"; }

private:
    static void save(const char* name, std::optional<std::string>& slot) {
        // An unset variable leaves the slot empty, which restore turns into unsetenv rather than
        // an empty value.
        if (const char* v = std::getenv(name)) slot = v;
    }
    static void restore(const char* name, const std::optional<std::string>& slot) {
        if (slot) {
            ::setenv(name, slot->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    std::filesystem::path root_;
    std::optional<std::string> oldData_;
    std::optional<std::string> oldConfig_;
};

}  // namespace lark::test
