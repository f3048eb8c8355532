#pragma once
// Records the synthetic input the core sends; a hook lets a fake desktop act on a paste chord.

#include <functional>
#include <string>
#include <vector>

#include "platform/SyntheticEvents.hpp"

namespace lark::fake {

class FakeSyntheticEvents final : public platform::SyntheticEvents {
public:
    bool succeeds = true;
    std::vector<std::string> posted;  // "paste", "click left 10 20"
    std::function<void()> onPaste;

    bool postPaste() override;
    bool postMouseClick(platform::MouseButton button, double x, double y) override;
};

}  // namespace lark::fake
