#pragma once
// Sets the user's locale for one test through LC_ALL, LC_MESSAGES and LANG, and puts the old
// values back afterwards. An empty name leaves all three unset (a locale without a language).

#include <cstdlib>
#include <optional>
#include <string>

namespace lark::test {

class ScopedLocale {
public:
    explicit ScopedLocale(const std::string& name) {
        for (auto& v : saved_) {
            if (const char* old = std::getenv(v.name)) v.value = old;
            if (name.empty()) {
                ::unsetenv(v.name);
            } else {
                ::setenv(v.name, name.c_str(), 1);
            }
        }
    }
    ~ScopedLocale() {
        for (auto& v : saved_) {
            if (v.value) {
                ::setenv(v.name, v.value->c_str(), 1);
            } else {
                ::unsetenv(v.name);
            }
        }
    }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

private:
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    Saved saved_[3] = {{"LC_ALL", {}}, {"LC_MESSAGES", {}}, {"LANG", {}}};
};

}  // namespace lark::test
