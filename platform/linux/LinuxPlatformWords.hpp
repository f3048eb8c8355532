#pragma once
// The Linux desktop's words: the Alt keys, "this computer", and no settings pane to open for
// the key and accessibility permissions (no desktop here has one that a link reaches).

#include "platform/PlatformWords.hpp"

namespace lark::linux_ {

inline platform::PlatformWords linuxPlatformWords() {
    return {{"Right Alt", "Rechte Alt-Taste"},
            {"Left Alt", "Linke Alt-Taste"},
            {"this computer", "diesem Computer"},
            std::nullopt,
            std::nullopt};
}

}  // namespace lark::linux_
