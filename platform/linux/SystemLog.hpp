#pragma once
// The system log (syslog, which journald collects): the identifier is the application's subsystem,
// the category leads each message ("hotkeys: Event tap started").

#include <string>
#include <string_view>

#include "platform/Log.hpp"

namespace lark::linux_ {

class SystemLog final : public platform::Log {
public:
    explicit SystemLog(std::string category);

    // The bundle identifier, or "app.larkscriber.mac" when the build gives none.
    static std::string subsystem(std::string_view bundleIdentifier);
    // The line as written: "<category>: <message>".
    std::string line(std::string_view message) const;

    void write(platform::LogLevel level, std::string_view message) override;

private:
    std::string category_;
};

}  // namespace lark::linux_
