#pragma once
// The history of results: every dictation that produced text, every rewrite and every completed
// meeting, newest first, at most 200 after each addition. Kept in history.json in the
// application's folder, rewritten whole after every change. Main thread only.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/JsonFile.hpp"
#include "base/Uuid.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Observable.hpp"

namespace lark {

struct HistoryEntry {
    Uuid id;
    runtime::WallTime date;  // when it was added
    std::string source;      // "dictation", "rewrite" or "meeting"
    std::string raw;         // the text before processing
    std::string polished;    // the final text

    bool operator==(const HistoryEntry&) const = default;
};

class HistoryStore {
public:
    static constexpr std::size_t maxEntries = 200;

    // Creates the application's folder (private to the user) and loads history.json as it
    // stands (a longer file is not cut); a missing or undecodable file gives an empty history.
    // New entries are dated by `clock`.
    explicit HistoryStore(runtime::Clock& clock);
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Newest first.
    const runtime::Observable<std::vector<HistoryEntry>>& entries() const { return entries_; }

    // Puts a new entry, dated now, in front; drops the oldest beyond 200; saves.
    void add(std::string source, std::string raw, std::string polished);
    // Removes every entry with this id; saves and notifies also when none had it.
    void remove(const Uuid& id);

    const std::filesystem::path& url() const { return file_.path(); }

private:
    // Saves `next` and makes it the list, notifying observers. A failed write is ignored.
    void commit(std::vector<HistoryEntry> next);

    runtime::Clock& clock_;
    JsonFile file_;
    runtime::Observable<std::vector<HistoryEntry>> entries_;
};

}  // namespace lark
