/*
 * Extracts notes from a reply in two stages: a brace search picks the candidate text, then a
 * strict decode takes it whole or rejects it. Rejection travels back as an empty optional, never
 * as half-filled notes.
 */
#include "dictation/MeetingNotes.hpp"

#include <optional>

#include <nlohmann/json.hpp>

namespace lark {

namespace {

std::optional<std::vector<std::string>> stringArray(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

std::optional<MeetingNotes> decode(std::string_view object) {
    // Malformed text yields a discarded value instead of an exception; that is not an object, so
    // the next check rejects it along with arrays and plain values.
    const auto json = nlohmann::json::parse(object, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    const auto summary = json.find("summary");
    const auto decisions = json.find("decisions");
    const auto tasks = json.find("tasks");
    if (summary == json.end() || decisions == json.end() || tasks == json.end()) {
        return std::nullopt;
    }
    if (!summary->is_string()) return std::nullopt;
    auto decided = stringArray(*decisions);
    auto agreed = stringArray(*tasks);
    if (!decided || !agreed) return std::nullopt;
    return MeetingNotes{summary->get<std::string>(), std::move(*decided), std::move(*agreed)};
}

}  // namespace

MeetingNotes parseMeetingNotes(std::string_view reply) {
    const auto open = reply.find('{');
    const auto close = reply.rfind('}');
    // In "Here: {a} ok" the braces are at 6 and 8, so three characters go to the decoder.
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        if (auto notes = decode(reply.substr(open, close - open + 1))) return std::move(*notes);
    }
    return MeetingNotes{std::string(reply), {}, {}};
}

}  // namespace lark
