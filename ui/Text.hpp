#pragma once
// Small helpers the views share: an English/German text as a QString, and a scoped watch of
// several observable fields with one refresh function.

#include <QString>

#include <functional>
#include <string_view>
#include <vector>

#include "base/Localization.hpp"
#include "runtime/Observable.hpp"

namespace lark::ui {

inline QString localized(std::string_view english, std::string_view german) {
    return QString::fromStdString(localizedText(english, german));
}
inline QString localized(const TextPair& pair) { return localized(pair.english, pair.german); }

// Calls `refresh` whenever any of the observed fields changes, for the life of `connections`.
template <class... Observed>
void watch(std::vector<runtime::Connection>& connections, const std::function<void()>& refresh,
           Observed&... observed) {
    (connections.push_back(observed.observe([refresh](const auto&) { refresh(); })), ...);
}

}  // namespace lark::ui
