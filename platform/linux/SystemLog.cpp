/*
 * Puts the category before each message and passes it to syslog. The syslog connection belongs to
 * the process, so the instances share one identifier, and the first one constructed opens it.
 */
#include "platform/linux/SystemLog.hpp"

#include <mutex>

#include <syslog.h>

#include "app/BuildInfo.hpp"

namespace lark::linux_ {

SystemLog::SystemLog(std::string category) : category_(std::move(category)) {
    static std::once_flag opened;
    std::call_once(opened, [] {
        // syslog keeps the pointer: the identifier lives as long as the process.
        static const std::string identifier = subsystem(build::bundleIdentifier);
        ::openlog(identifier.c_str(), LOG_PID, LOG_USER);
    });
}

std::string SystemLog::subsystem(std::string_view bundleIdentifier) {
    return bundleIdentifier.empty() ? std::string("app.larkscriber.mac") : std::string(bundleIdentifier);
}

std::string SystemLog::line(std::string_view message) const {
    std::string out = category_;
    out += ": ";
    out += message;
    return out;
}

void SystemLog::write(platform::LogLevel level, std::string_view message) {
    // Only error keeps a severity of its own; every other level is written as LOG_INFO.
    const int priority = level == platform::LogLevel::error ? LOG_ERR : LOG_INFO;
    ::syslog(priority, "%s", line(message).c_str());
}

}  // namespace lark::linux_
