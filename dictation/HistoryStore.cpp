/*
 * Converts the history to and from JSON and keeps the list in memory in step with its file. The
 * constructor loads the file once; after that every change builds a complete new list and passes
 * it to commit, which writes the file first and then replaces the observable list. Loading is all
 * or nothing: one bad entry rejects the whole list.
 */
#include "dictation/HistoryStore.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/AppFolders.hpp"

namespace lark {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Dates are stored as seconds since 2001-01-01 00:00:00 UTC, with fraction.
constexpr auto kReferenceDate = runtime::WallTime{} + std::chrono::seconds(978307200);
// Far enough for any real date, near enough for the clock's nanosecond count.
constexpr double kDateLimit = 4e9;

// Half a minute past the reference date gives 30.0; earlier dates come out negative.
double encodeDate(runtime::WallTime date) {
    return std::chrono::duration<double>(date - kReferenceDate).count();
}

runtime::WallTime decodeDate(double seconds) {
    // Clamped before the conversion, since a huge number in the file would overflow the clock's
    // integer count. 4e9 seconds is about 126 years, so dates from roughly 1874 to 2127 pass
    // unchanged.
    const double s = std::clamp(seconds, -kDateLimit, kDateLimit);
    return kReferenceDate +
           std::chrono::round<runtime::WallTime::duration>(std::chrono::duration<double>(s));
}

// [{"id":"…","date":…,"source":"…","raw":"…","polished":"…"},…]; every key required, others
// ignored.
std::optional<std::vector<HistoryEntry>> decode(const Json& json) {
    if (!json.is_array()) return std::nullopt;
    // A missing key, a value of the wrong type or an item that is no object makes the library
    // throw; the catch below turns that into "no history".
    try {
        std::vector<HistoryEntry> entries;
        entries.reserve(json.size());
        for (const auto& item : json) {
            auto id = Uuid::parse(item.at("id").get<std::string>());
            const auto& date = item.at("date");
            if (!id || !date.is_number()) return std::nullopt;
            entries.push_back({*id, decodeDate(date.get<double>()),
                               item.at("source").get<std::string>(),
                               item.at("raw").get<std::string>(),
                               item.at("polished").get<std::string>()});
        }
        return entries;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::string encode(const std::vector<HistoryEntry>& entries) {
    auto json = OrderedJson::array();
    for (const auto& entry : entries) {
        json.push_back({{"id", entry.id.text()},
                        {"date", encodeDate(entry.date)},
                        {"source", entry.source},
                        {"raw", entry.raw},
                        {"polished", entry.polished}});
    }
    // With the default handler, dump throws on text that is not valid UTF-8. Here the bad bytes
    // are written as the replacement character, so one odd transcript cannot stop the save.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

HistoryStore::HistoryStore(runtime::Clock& clock)
    : clock_(clock), file_(folders::applicationSupport() / "history.json") {
    folders::createPrivateFolder(file_.path().parent_path());
    if (auto json = file_.read()) {
        if (auto entries = decode(*json)) {
            entries_.set(std::move(*entries));
        } else {
            file_.markInvalid();
        }
    }
}

void HistoryStore::add(std::string source, std::string raw, std::string polished) {
    // Dated as the file will hold it, so the entry reads back equal after a restart.
    const auto date = decodeDate(encodeDate(clock_.wallNow()));
    std::vector<HistoryEntry> next;
    next.reserve(std::min(entries_->size() + 1, maxEntries));
    next.push_back({Uuid::random(), date, std::move(source), std::move(raw), std::move(polished)});
    for (const auto& entry : entries_.get()) {
        // With 200 entries present, the new one and the first 199 are kept. A longer list loaded
        // from the file is cut here too.
        if (next.size() == maxEntries) break;
        next.push_back(entry);
    }
    commit(std::move(next));
}

void HistoryStore::remove(const Uuid& id) {
    auto next = entries_.get();
    std::erase_if(next, [&](const HistoryEntry& e) { return e.id == id; });
    commit(std::move(next));
}

void HistoryStore::commit(std::vector<HistoryEntry> next) {
    // Encoding reads `next`, so it has to come before the move below.
    file_.write(encode(next));
    entries_.mutate([&](std::vector<HistoryEntry>& entries) { entries = std::move(next); });
}

}  // namespace lark
