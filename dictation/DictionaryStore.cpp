/*
 * Loads the custom dictionary from JSON and carries each change to both the file and an observable
 * value. The editing methods change a copy of the current dictionary and pass it to commit, which
 * writes it out before making it current, whether or not the write succeeded. encode and decode
 * are the two sides of the file format and have to change together.
 */
#include "dictation/DictionaryStore.hpp"

#include <algorithm>
#include <optional>

#include "base/AppFolders.hpp"
#include "base/TextTrim.hpp"

namespace lark {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// {"entries":[{"id":"…","heard":"…","written":"…"},…]}; every key required, others ignored.
std::optional<CustomDictionary> decode(const Json& json) {
    // Reading is all or nothing: at() and get() throw on a missing key or a wrong type, and one
    // such entry, or one unreadable id, rejects the whole file.
    try {
        const auto& entries = json.at("entries");
        if (!entries.is_array()) return std::nullopt;
        CustomDictionary dictionary;
        for (const auto& item : entries) {
            auto id = Uuid::parse(item.at("id").get<std::string>());
            if (!id) return std::nullopt;
            dictionary.entries.push_back({*id, item.at("heard").get<std::string>(),
                                          item.at("written").get<std::string>()});
        }
        return dictionary;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::string encode(const CustomDictionary& dictionary) {
    auto entries = OrderedJson::array();
    for (const auto& entry : dictionary.entries) {
        entries.push_back(
            {{"id", entry.id.text()}, {"heard", entry.heard}, {"written", entry.written}});
    }
    OrderedJson json;
    json["entries"] = std::move(entries);
    // Invalid UTF-8 in an entry is written as replacement characters; the default handler would
    // throw instead.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

DictionaryStore::DictionaryStore() : file_(folders::applicationSupport() / "dictionary.json") {
    folders::createPrivateFolder(file_.path().parent_path());
    if (auto json = file_.read()) {
        if (auto dictionary = decode(*json)) {
            dictionary_.set(std::move(*dictionary));
        } else {
            // The content was readable as JSON but is not a dictionary, which only this class can
            // tell, so it has to report that to the file object.
            file_.markInvalid();
        }
    }
}

void DictionaryStore::setDictionary(CustomDictionary dictionary) {
    // Writing comes first because the next line moves the dictionary away.
    write(dictionary);
    dictionary_.set(std::move(dictionary));
}

void DictionaryStore::add(std::string_view heard, std::string_view written) {
    auto h = trimmed(heard);
    auto w = trimmed(written);
    if (h.empty() || w.empty()) return;
    // A copy is edited, so the observable keeps the old list until commit replaces it in one step.
    auto next = dictionary_.get();
    next.entries.push_back({Uuid::random(), std::move(h), std::move(w)});
    commit(std::move(next));
}

void DictionaryStore::update(const CustomDictionary::Entry& entry) {
    auto next = dictionary_.get();
    auto found = std::find_if(next.entries.begin(), next.entries.end(),
                              [&](const auto& e) { return e.id == entry.id; });
    if (found == next.entries.end()) return;
    *found = entry;
    commit(std::move(next));
}

void DictionaryStore::remove(const Uuid& id) {
    auto next = dictionary_.get();
    std::erase_if(next.entries, [&](const auto& e) { return e.id == id; });
    commit(std::move(next));
}

void DictionaryStore::save() { write(dictionary_.get()); }

void DictionaryStore::write(const CustomDictionary& dictionary) {
    file_.write(encode(dictionary));  // a failed write is ignored; the next change tries again
}

void DictionaryStore::commit(CustomDictionary next) {
    write(next);
    // mutate is used here, not set, so that observers are told even when `next` equals the current
    // dictionary, as after a remove that matched nothing.
    dictionary_.mutate([&](CustomDictionary& d) { d = std::move(next); });
}

}  // namespace lark
