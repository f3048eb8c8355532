#pragma once
// Keeps the custom dictionary in dictionary.json in the application's folder: read once when the
// store is made, rewritten whole after every change. Main thread only.

#include <filesystem>
#include <string_view>

#include "base/JsonFile.hpp"
#include "base/Uuid.hpp"
#include "dictation/CustomDictionary.hpp"
#include "runtime/Observable.hpp"

namespace lark {

class DictionaryStore {
public:
    // Creates the application's folder (private to the user) and loads dictionary.json; a
    // missing or undecodable file gives an empty dictionary. Nothing is written.
    DictionaryStore();
    DictionaryStore(const DictionaryStore&) = delete;
    DictionaryStore& operator=(const DictionaryStore&) = delete;

    const runtime::Observable<CustomDictionary>& dictionary() const { return dictionary_; }
    // Stores the dictionary (observers hear of it only when it differs) and saves, always.
    void setDictionary(CustomDictionary dictionary);

    // Appends an entry with a new id and both texts trimmed of whitespace and line breaks; does
    // nothing when either is then empty. A `heard` already listed is added all the same.
    void add(std::string_view heard, std::string_view written);
    // Replaces the first entry with the same id by `entry`, as it is; nothing when none has it.
    void update(const CustomDictionary::Entry& entry);
    // Removes every entry with this id; saves and notifies also when none had it.
    void remove(const Uuid& id);

    // Writes dictionary.json whole and atomically; a failure is ignored (the list in memory stays
    // as it is, the next change tries again).
    void save();

    const std::filesystem::path& url() const { return file_.path(); }

private:
    void write(const CustomDictionary& dictionary);
    // Saves `next` and makes it the dictionary, notifying observers.
    void commit(CustomDictionary next);

    JsonFile file_;
    runtime::Observable<CustomDictionary> dictionary_;
};

}  // namespace lark
