#pragma once
// Doubles of the desktop tests that drive a real field application: Qt's event loop as the main
// executor, a workspace whose front application is the field application, and an accessibility
// port whose elements refuse every write (so that an insertion falls back).

#include <QCoreApplication>
#include <QMetaObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include "platform/Accessibility.hpp"
#include "platform/Workspace.hpp"
#include "runtime/Executor.hpp"

namespace lark::test {

using platform::TextRange;

// The application's main executor: Qt's event loop.
class QtMain final : public runtime::Executor {
public:
    void post(std::function<void()> fn) override {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
    }
};

// The field application is the only one on the display and always in front.
class FieldsWorkspace final : public platform::Workspace {
public:
    int pid = 0;
    std::optional<platform::RunningApplication> frontmostApplication() override { return runningApplication(pid); }
    std::optional<platform::RunningApplication> runningApplication(int p) override {
        if (p != pid) return std::nullopt;
        return platform::RunningApplication{pid, "fields", true};
    }
    bool activateApplication(int) override { return true; }
    int ownProcessIdentifier() const override { return static_cast<int>(getpid()); }
    bool isActive() override { return false; }
    void activate() override {}
    void hide() override {}
    void unhide() override {}
    platform::ActivationPolicy activationPolicy() const override { return platform::ActivationPolicy::accessory; }
    void setActivationPolicy(platform::ActivationPolicy) override {}
};

// Elements whose selected text cannot be written, so that the insertion falls back to a paste;
// with `refusesFocus` they cannot be given the keyboard focus either.
class RefusingElement final : public platform::AccessibilityElement {
public:
    explicit RefusingElement(platform::Element e, bool refusesFocus = false)
        : inner_(std::move(e)), refusesFocus_(refusesFocus) {}
    std::optional<std::string> role() override { return inner_->role(); }
    std::shared_ptr<platform::AccessibilityElement> parent() override { return inner_->parent(); }
    std::optional<int> processIdentifier() override { return inner_->processIdentifier(); }
    std::optional<std::string> selectedText() override { return inner_->selectedText(); }
    std::optional<TextRange> selectedTextRange() override { return inner_->selectedTextRange(); }
    std::optional<std::string> textInRange(TextRange r) override { return inner_->textInRange(r); }
    bool isSelectedTextSettable() override { return inner_->isSelectedTextSettable(); }
    bool setSelectedTextRange(TextRange r) override { return inner_->setSelectedTextRange(r); }
    bool setSelectedText(const std::string&) override { return false; }
    bool setFocused() override { return !refusesFocus_ && inner_->setFocused(); }
    bool isSameElement(const platform::AccessibilityElement& other) const override {
        const auto* refusing = dynamic_cast<const RefusingElement*>(&other);
        return inner_->isSameElement(refusing ? *refusing->inner_ : other);
    }

private:
    platform::Element inner_;
    bool refusesFocus_;
};
class RefusingAccessibility final : public platform::Accessibility {
public:
    explicit RefusingAccessibility(platform::Accessibility& inner) : inner_(inner) {}
    bool refusesFocus = false;
    platform::Element focusedElement() override {
        auto e = inner_.focusedElement();
        return e ? std::make_shared<RefusingElement>(e, refusesFocus) : nullptr;
    }
    bool setManualAccessibility(int pid, bool on) override { return inner_.setManualAccessibility(pid, on); }

private:
    platform::Accessibility& inner_;
};

}  // namespace lark::test
