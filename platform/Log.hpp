#pragma once
// The system log. A Log writes for one subsystem (the application's bundle identifier) and one
// category; messages arrive formatted.

#include <string_view>

namespace lark::platform {

enum class LogLevel { info, error };

class Log {
public:
    virtual ~Log() = default;

    virtual void write(LogLevel level, std::string_view message) = 0;

    void info(std::string_view message) { write(LogLevel::info, message); }
    void error(std::string_view message) { write(LogLevel::error, message); }
};

}  // namespace lark::platform
