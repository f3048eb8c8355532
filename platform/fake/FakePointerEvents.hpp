#pragma once
// A pointer monitor for tests: reports what the test makes up, on the test's thread.

#include <vector>

#include "platform/PointerEvents.hpp"

namespace lark::fake {

class FakePointerEvents final : public platform::PointerEventSource {
public:
    std::unique_ptr<platform::PointerMonitor> createMonitor(Callback callback) override {
        ++created;
        if (refuse) return nullptr;
        auto monitor = std::make_unique<Monitor>(*this);
        callback_ = std::move(callback);
        return monitor;
    }

    // Reports the event to the installed monitor; false when none is installed.
    bool report(platform::PointerEventType type) {
        if (installed == 0 || !callback_) return false;
        callback_(type);
        return true;
    }

    int created = 0;    // monitors asked for
    int installed = 0;  // monitors alive now
    bool refuse = false;

private:
    struct Monitor final : platform::PointerMonitor {
        explicit Monitor(FakePointerEvents& source) : source(source) { ++source.installed; }
        ~Monitor() override {
            if (--source.installed == 0) source.callback_ = {};
        }
        FakePointerEvents& source;
    };
    Callback callback_;
};

}  // namespace lark::fake
