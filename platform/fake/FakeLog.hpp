/*
 * Appends each written line with its level to a public list, which tests compare whole or as bare
 * messages.
 */
#pragma once
// Keeps every log line, in order, for tests to read.

#include <string>
#include <vector>

#include "platform/Log.hpp"

namespace lark::fake {

class FakeLog final : public platform::Log {
public:
    struct Line {
        platform::LogLevel level;
        std::string message;
        bool operator==(const Line&) const = default;
    };
    std::vector<Line> lines;

    void write(platform::LogLevel level, std::string_view message) override {
        // The view is copied into a string because its text may not outlive the call.
        lines.push_back({level, std::string(message)});
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines) out.push_back(line.message);
        return out;
    }
};

}  // namespace lark::fake
