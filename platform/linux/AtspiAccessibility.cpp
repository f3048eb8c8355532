#include "platform/linux/AtspiAccessibility.hpp"

#include <atspi/atspi.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lark::linux_ {

using platform::TextRange;

namespace {

// --- GLib ownership ----------------------------------------------------------------------------

template <class T>
struct GObjectPtr {
    T* p = nullptr;
    GObjectPtr() = default;
    explicit GObjectPtr(T* owned) : p(owned) {}
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    GObjectPtr(GObjectPtr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    ~GObjectPtr() {
        if (p) g_object_unref(p);
    }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Runs an AT-SPI call that reports errors through a GError; the error only means "no answer".
template <class F>
auto call(F&& f) {
    GError* error = nullptr;
    auto result = f(&error);
    if (error) g_error_free(error);
    return std::pair{result, error == nullptr};
}

std::optional<std::string> takeString(gchar* s, bool ok) {
    if (!ok || !s) {
        g_free(s);
        return std::nullopt;
    }
    std::string out(s);
    g_free(s);
    return out;
}

bool hasState(AtspiAccessible* acc, AtspiStateType state) {
    GObjectPtr<AtspiStateSet> set(atspi_accessible_get_state_set(acc));
    return set && atspi_state_set_contains(set.get(), state);
}

// --- code points and UTF-16 units --------------------------------------------------------------

int unitsOf(gunichar c) { return c >= 0x10000 ? 2 : 1; }

// Walks a UTF-8 text: how many code points cover `units` UTF-16 units, and where they end in
// bytes. None when the text is shorter or the offset falls inside a surrogate pair.
struct Offset {
    int codePoints = 0;
    std::size_t bytes = 0;
};
std::optional<Offset> offsetForUnits(std::string_view utf8, std::int64_t units) {
    Offset at;
    std::int64_t seen = 0;
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (seen < units) {
        if (p >= end) return std::nullopt;
        seen += unitsOf(g_utf8_get_char(p));
        p = g_utf8_next_char(p);
        ++at.codePoints;
    }
    if (seen != units) return std::nullopt;
    at.bytes = static_cast<std::size_t>(p - utf8.data());
    return at;
}

std::int64_t unitsForCodePoints(std::string_view utf8, int codePoints) {
    std::int64_t units = 0;
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    for (int i = 0; i < codePoints && p < end; ++i) {
        units += unitsOf(g_utf8_get_char(p));
        p = g_utf8_next_char(p);
    }
    return units;
}

// --- roles -------------------------------------------------------------------------------------

const char* roleName(AtspiAccessible* acc, AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_ENTRY:
            return platform::roles::textField;
        case ATSPI_ROLE_PASSWORD_TEXT:
            return platform::roles::secureTextField;
        case ATSPI_ROLE_COMBO_BOX:
            return platform::roles::comboBox;
        case ATSPI_ROLE_TEXT:
            return hasState(acc, ATSPI_STATE_SINGLE_LINE) ? platform::roles::textField : platform::roles::textArea;
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_DIALOG:
        case ATSPI_ROLE_ALERT:
            return platform::roles::window;
        case ATSPI_ROLE_APPLICATION:
            return platform::roles::application;
        default:
            return platform::roles::unknown;
    }
}

// --- one element -------------------------------------------------------------------------------

class AtspiElement final : public platform::AccessibilityElement {
public:
    explicit AtspiElement(AtspiAccessible* acc) : acc_(static_cast<AtspiAccessible*>(g_object_ref(acc))) {}
    ~AtspiElement() override { g_object_unref(acc_); }
    AtspiElement(const AtspiElement&) = delete;
    AtspiElement& operator=(const AtspiElement&) = delete;

    bool isSameElement(const platform::AccessibilityElement& other) const override {
        const auto* atspi = dynamic_cast<const AtspiElement*>(&other);
        if (!atspi) return false;
        if (atspi->acc_ == acc_) return true;
        // One element of one application: the same object path on the same bus connection.
        const AtspiObject* a = &acc_->parent;
        const AtspiObject* b = &atspi->acc_->parent;
        if (!a->app || !b->app || !a->path || !b->path || !a->app->bus_name || !b->app->bus_name) {
            return false;
        }
        return std::string_view(a->path) == b->path &&
               std::string_view(a->app->bus_name) == b->app->bus_name;
    }

    std::optional<std::string> role() override {
        auto [role, ok] = call([&](GError** e) { return atspi_accessible_get_role(acc_, e); });
        if (!ok || role == ATSPI_ROLE_INVALID) return std::nullopt;
        return std::string(roleName(acc_, role));
    }

    std::shared_ptr<platform::AccessibilityElement> parent() override {
        auto [parent, ok] = call([&](GError** e) { return atspi_accessible_get_parent(acc_, e); });
        if (!ok || !parent) return nullptr;
        GObjectPtr<AtspiAccessible> owned(parent);
        // Applications hang below the desktop itself, which is no element of theirs.
        auto [role, answered] = call([&](GError** e) { return atspi_accessible_get_role(owned.get(), e); });
        if (answered && role == ATSPI_ROLE_DESKTOP_FRAME) return nullptr;
        return std::make_shared<AtspiElement>(owned.get());
    }

    std::optional<int> processIdentifier() override {
        auto [pid, ok] = call([&](GError** e) { return atspi_accessible_get_process_id(acc_, e); });
        if (!ok || pid == 0) return std::nullopt;
        return static_cast<int>(pid);
    }

    std::optional<std::string> selectedText() override {
        GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(acc_));
        if (!text) return std::nullopt;
        const auto range = selectionCodePoints(text.get());
        if (!range) return std::nullopt;
        if (range->first == range->second) return std::string();
        return textBetween(text.get(), range->first, range->second);
    }

    std::optional<TextRange> selectedTextRange() override {
        GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(acc_));
        if (!text) return std::nullopt;
        const auto range = selectionCodePoints(text.get());
        if (!range) return std::nullopt;
        const auto prefix = textBetween(text.get(), 0, range->second);
        if (!prefix) return std::nullopt;
        const auto start = unitsForCodePoints(*prefix, range->first);
        return TextRange{start, unitsForCodePoints(*prefix, range->second) - start};
    }

    std::optional<std::string> textInRange(TextRange range) override {
        GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(acc_));
        if (!text) return std::nullopt;
        const auto cps = toCodePoints(text.get(), range);
        if (!cps) return std::nullopt;
        return cps->text.substr(cps->startByte);
    }

    bool isSelectedTextSettable() override {
        GObjectPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(acc_));
        return editable && hasState(acc_, ATSPI_STATE_EDITABLE);
    }

    bool setSelectedTextRange(TextRange range) override {
        GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(acc_));
        if (!text) return false;
        const auto cps = toCodePoints(text.get(), range);
        if (!cps) return false;
        return select(text.get(), cps->start, cps->end);
    }

    bool setSelectedText(const std::string& inserted) override {
        GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(acc_));
        GObjectPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(acc_));
        if (!text || !editable || !hasState(acc_, ATSPI_STATE_EDITABLE)) return false;
        const auto range = selectionCodePoints(text.get());
        if (!range) return false;
        const auto [start, end] = *range;
        // Everything below is judged against this one read of the text. A selection that no
        // longer lies inside it (the field changed in between) writes nothing.
        const auto before = wholeText(text.get());
        if (!before) return false;
        const auto countBefore = static_cast<gint>(g_utf8_strlen(before->c_str(), static_cast<gssize>(before->size())));
        if (end > countBefore) return false;
        // What the field should hold after each step, in bytes of the text read before.
        const auto byteAt = [&](gint codePoint) {
            return std::size_t(g_utf8_offset_to_pointer(before->c_str(), codePoint) - before->c_str());
        };
        const std::string head = before->substr(0, byteAt(start));
        const std::string selected = before->substr(byteAt(start), byteAt(end) - byteAt(start));
        const std::string tail = before->substr(byteAt(end));
        if (selected == inserted) return true;  // nothing to change

        if (end > start) {
            // Each step is judged by the text it leaves (toolkits answer TRUE for edits they
            // refused). Unchanged, or no answer: nothing was written.
            call([&](GError** e) {
                return atspi_editable_text_delete_text(editable.get(), start, end, e);
            });
            if (!changed(text.get(), *before, countBefore)) return false;
        }
        if (!inserted.empty()) {
            call([&](GError** e) {
                // the length is in bytes, and must be the whole text: a cut character inserts nothing
                return atspi_editable_text_insert_text(editable.get(), start, inserted.c_str(),
                                                       static_cast<gint>(inserted.size()), e);
            });
            // A field may shape what it takes (a one-line entry, a length limit): any change
            // counts as written. Refused after the selection went: the user's text is put back,
            // selected again.
            const auto now = wholeText(text.get());
            if (!changed(text.get(), end > start ? head + tail : *before, countBefore - (end - start))) {
                if (end > start && now == head + tail) {
                    call([&](GError** e) {
                        return atspi_editable_text_insert_text(editable.get(), start, selected.c_str(),
                                                               static_cast<gint>(selected.size()), e);
                    });
                    select(text.get(), start, end);
                }
                return false;
            }
        } else if (end == start) {
            return false;  // nothing to delete, nothing to insert: nothing was written
        }
        const auto length = static_cast<gint>(g_utf8_strlen(inserted.c_str(), static_cast<gssize>(inserted.size())));
        call([&](GError** e) { return atspi_text_set_caret_offset(text.get(), start + length, e); });
        return true;
    }

    bool setFocused() override {
        if (hasState(acc_, ATSPI_STATE_FOCUSED)) return true;
        GObjectPtr<AtspiComponent> component(atspi_accessible_get_component_iface(acc_));
        if (!component) return false;
        // Entries select all their text when they take the focus, and a paste would replace it:
        // the selection the user left is put back.
        GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(acc_));
        const auto selection = text ? selectionCodePoints(text.get()) : std::nullopt;
        auto [ok, answered] = call([&](GError** e) { return atspi_component_grab_focus(component.get(), e); });
        if (!answered || !ok) return false;
        if (selection) select(text.get(), selection->first, selection->second);
        return true;
    }

private:
    // The selection in code points, or the cursor as an empty one.
    static std::optional<std::pair<gint, gint>> selectionCodePoints(AtspiText* text) {
        auto [count, ok] = call([&](GError** e) { return atspi_text_get_n_selections(text, e); });
        if (!ok) return std::nullopt;
        if (count > 0) {
            auto [range, answered] = call([&](GError** e) { return atspi_text_get_selection(text, 0, e); });
            if (!answered || !range) {
                g_free(range);
                return std::nullopt;
            }
            const auto start = std::min(range->start_offset, range->end_offset);
            const auto end = std::max(range->start_offset, range->end_offset);
            g_free(range);
            if (start < 0) return std::nullopt;
            if (end > start) return std::pair{start, end};
        }
        auto [caret, answered] = call([&](GError** e) { return atspi_text_get_caret_offset(text, e); });
        if (!answered || caret < 0) return std::nullopt;
        return std::pair{caret, caret};
    }

    // None as well when the field reads empty where it holds characters (a GTK 4 entry asked
    // for its text to the end): such a read says nothing.
    static std::optional<std::string> textBetween(AtspiText* text, gint start, gint end) {
        auto [s, ok] = call([&](GError** e) { return atspi_text_get_text(text, start, end, e); });
        auto read = takeString(s, ok);
        if (read && read->empty() && end != start && characterCount(text) > start) return std::nullopt;
        return read;
    }

    // The field's whole text, asked for up to its character count: GTK 4 entries answer a read
    // "to the end" (-1) with "" whatever they hold.
    static std::optional<std::string> wholeText(AtspiText* text) {
        const gint count = characterCount(text);
        return textBetween(text, 0, count >= 0 ? count : -1);
    }

    // -1 when it cannot be read.
    static gint characterCount(AtspiText* text) {
        auto [count, ok] = call([&](GError** e) { return atspi_text_get_character_count(text, e); });
        return ok ? count : -1;
    }

    // Whether an edit changed the field, which held `unchanged` (`unchangedCount` characters)
    // had it refused. A field whose text cannot be read back is judged by its character count.
    static bool changed(AtspiText* text, const std::string& unchanged, gint unchangedCount) {
        if (const auto now = wholeText(text)) return *now != unchanged;
        const gint count = characterCount(text);
        return count >= 0 && unchangedCount >= 0 && count != unchangedCount;
    }

    struct CodePointRange {
        gint start = 0, end = 0;
        std::string text;  // the text from 0 to end
        std::size_t startByte = 0;
    };
    // A UTF-16 range in code points; none when it does not lie inside the text.
    static std::optional<CodePointRange> toCodePoints(AtspiText* text, TextRange range) {
        if (range.location < 0 || range.length < 0) return std::nullopt;
        const auto endUnits = range.location + range.length;
        // n units never need more than n code points
        auto prefix = textBetween(text, 0, static_cast<gint>(endUnits));
        if (!prefix) return std::nullopt;
        const auto start = offsetForUnits(*prefix, range.location);
        const auto end = offsetForUnits(*prefix, endUnits);
        if (!start || !end) return std::nullopt;
        prefix->resize(end->bytes);
        return CodePointRange{start->codePoints, end->codePoints, std::move(*prefix), start->bytes};
    }

    // GTK refuses set_selection without a current selection, Qt refuses add_selection with one:
    // try the one that fits, then the other.
    static bool select(AtspiText* text, gint start, gint end) {
        auto [count, ok] = call([&](GError** e) { return atspi_text_get_n_selections(text, e); });
        if (!ok) return false;
        if (start == end) {
            if (count > 0) call([&](GError** e) { return atspi_text_remove_selection(text, 0, e); });
            auto [done, answered] = call([&](GError** e) { return atspi_text_set_caret_offset(text, start, e); });
            return answered && done;
        }
        auto set = [&] {
            auto [done, answered] = call([&](GError** e) { return atspi_text_set_selection(text, 0, start, end, e); });
            return answered && done;
        };
        auto add = [&] {
            auto [done, answered] = call([&](GError** e) { return atspi_text_add_selection(text, start, end, e); });
            return answered && done;
        };
        return count == 0 ? (add() || set()) : (set() || add());
    }

    AtspiAccessible* acc_;
};

}  // namespace

// --- the focus tracker and the port ----------------------------------------------------------------

struct AtspiAccessibility::Impl {
    bool ready = false;
    AtspiEventListener* listener = nullptr;
    AtspiAccessible* focused = nullptr;  // owned

    void track(AtspiAccessible* acc) {
        if (acc == focused) return;
        if (acc) g_object_ref(acc);
        if (focused) g_object_unref(focused);
        focused = acc;
    }

    static void onFocus(AtspiEvent* event, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (event->detail1 == 1) {
            self->track(event->source);  // the same change arrives twice; tracking is idempotent
        } else if (event->source == self->focused) {
            self->track(nullptr);
        }
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    // Depth-first through the desktop for an element in the focused state, within a budget of
    // elements; subtrees that are neither shown nor visible, or that manage their own many
    // descendants, are passed over.
    AtspiAccessible* walk() {
        GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return nullptr;
        int budget = 4000;
        auto [apps, ok] = call([&](GError** e) { return atspi_accessible_get_child_count(desktop.get(), e); });
        if (!ok) return nullptr;
        for (gint i = 0; i < apps && budget > 0; ++i) {
            auto [app, answered] =
                call([&](GError** e) { return atspi_accessible_get_child_at_index(desktop.get(), i, e); });
            if (!answered || !app) continue;
            GObjectPtr<AtspiAccessible> owned(app);
            if (auto* found = search(owned.get(), budget, true)) return found;
        }
        return nullptr;
    }

    static AtspiAccessible* search(AtspiAccessible* acc, int& budget, bool isApplication) {
        if (--budget < 0) return nullptr;
        if (!isApplication) {
            GObjectPtr<AtspiStateSet> set(atspi_accessible_get_state_set(acc));
            if (!set || atspi_state_set_contains(set.get(), ATSPI_STATE_DEFUNCT)) return nullptr;
            if (atspi_state_set_contains(set.get(), ATSPI_STATE_FOCUSED)) {
                return static_cast<AtspiAccessible*>(g_object_ref(acc));
            }
            // GTK 4 containers report themselves visible but never showing
            const bool shown = atspi_state_set_contains(set.get(), ATSPI_STATE_SHOWING) ||
                               atspi_state_set_contains(set.get(), ATSPI_STATE_VISIBLE);
            if (!shown || atspi_state_set_contains(set.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) {
                return nullptr;
            }
        }
        auto [count, ok] = call([&](GError** e) { return atspi_accessible_get_child_count(acc, e); });
        if (!ok) return nullptr;
        for (gint i = 0; i < count && budget > 0; ++i) {
            auto [child, answered] = call([&](GError** e) { return atspi_accessible_get_child_at_index(acc, i, e); });
            if (!answered || !child) continue;
            GObjectPtr<AtspiAccessible> owned(child);
            if (auto* found = search(owned.get(), budget, false)) return found;
        }
        return nullptr;
    }
};

AtspiAccessibility::AtspiAccessibility() : impl_(std::make_unique<Impl>()) {
    const int status = atspi_init();
    impl_->ready = status == 0 || status == 1;  // 1: already set up in this process
    if (!impl_->ready) return;
    atspi_set_timeout(500, 0);
    impl_->listener = atspi_event_listener_new(&Impl::onFocus, impl_.get(), nullptr);
    call([&](GError** e) {
        return atspi_event_listener_register(impl_->listener, "object:state-changed:focused", e);
    });
}

AtspiAccessibility::~AtspiAccessibility() {
    if (impl_->listener) {
        call([&](GError** e) {
            return atspi_event_listener_deregister(impl_->listener, "object:state-changed:focused", e);
        });
        g_object_unref(impl_->listener);
    }
    impl_->track(nullptr);
}

platform::Element AtspiAccessibility::focusedElement() {
    if (!impl_->ready) return nullptr;
    if (impl_->focused && hasState(impl_->focused, ATSPI_STATE_FOCUSED) &&
        !hasState(impl_->focused, ATSPI_STATE_DEFUNCT)) {
        return std::make_shared<AtspiElement>(impl_->focused);
    }
    GObjectPtr<AtspiAccessible> found(impl_->walk());
    impl_->track(found.get());
    if (!found) return nullptr;
    return std::make_shared<AtspiElement>(found.get());
}

bool AtspiAccessibility::setManualAccessibility(int, bool) { return false; }

}  // namespace lark::linux_
