/*
 * Turns key presses into a stored global shortcut. startRecording() disables the component and
 * takes the focus, keyPressEvent() waits for a usable combination, and shortcutFor() translates it
 * from Qt's key and modifiers into a key code and modifier bits. The way out is stopRecording(),
 * reached from a finished or abandoned combination, a second click, lost focus, hiding and
 * destruction. The combination on display is read back from the component by refresh() and not
 * kept here.
 */
#include "windows/ShortcutRecorder.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPushButton>

#include "ui/KeyCaps.hpp"
#include "ui/KeyPress.hpp"
#include "ui/Text.hpp"

namespace lark::ui {

namespace {

constexpr std::uint32_t highestKeyCode = 127;

// The name a key press gives its key, as the shortcut caps name key codes.
QStringList keyNames(int qtKey) {
    // Several spellings are collected because the caps of key codes may name a key differently
    // from Qt: Page Up is "PgUp" in Qt's portable text, so "Page Up" is added. A blank cap is left
    // out, as it could match another blank one.
    QStringList names;
    const QStringList caps = keyCaps(qtKey, Qt::NoModifier);
    if (!caps.isEmpty() && !caps.last().trimmed().isEmpty()) names << caps.last();
    if (qtKey == Qt::Key_Space) names << QStringLiteral("Space");
    names << QKeySequence(qtKey).toString(QKeySequence::PortableText);
    if (qtKey == Qt::Key_PageUp) names << QStringLiteral("Page Up");
    if (qtKey == Qt::Key_PageDown) names << QStringLiteral("Page Down");
    return names;
}

}  // namespace

std::optional<platform::Shortcut> ShortcutRecorder::shortcutFor(int qtKey,
                                                                Qt::KeyboardModifiers modifiers) {
    namespace carbon = platform::carbon;
    const Qt::KeyboardModifiers held = modifierMask(modifiers);
    if (held == Qt::NoModifier) return std::nullopt;
    // Qt's Control becomes the command bit and Meta the control bit, so Ctrl+Shift+K yields cmdKey
    // | shiftKey.
    std::uint32_t bits = 0;
    if (held & Qt::ControlModifier) bits |= carbon::cmdKey;
    if (held & Qt::MetaModifier) bits |= carbon::controlKey;
    if (held & Qt::AltModifier) bits |= carbon::optionKey;
    if (held & Qt::ShiftModifier) bits |= carbon::shiftKey;
    // The key code whose cap carries the key's name.
    const QStringList names = keyNames(qtKey);
    // A reverse search: the caps of each code without modifiers are compared with the names,
    // ignoring case. The lowest matching code wins, and codes that give no cap or several are
    // passed over.
    for (std::uint32_t code = 0; code <= highestKeyCode; ++code) {
        const QStringList caps = shortcutCaps({code, 0});
        if (caps.size() == 1 && names.contains(caps.front(), Qt::CaseInsensitive)) {
            return platform::Shortcut{code, bits};
        }
    }
    return std::nullopt;
}

ShortcutRecorder::ShortcutRecorder(platform::GlobalShortcuts& shortcuts, platform::ShortcutName name,
                                   QWidget* parent)
    : QWidget(parent), shortcuts_(shortcuts), name_(name) {
    setFocusPolicy(Qt::StrongFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    caps_ = new KeyCaps({}, this);
    record_ = new QPushButton(this);
    record_->setObjectName("shortcut.record");
    clear_ = new QPushButton(localized("Clear", "Löschen"), this);
    clear_->setObjectName("shortcut.clear");
    // A click must not take the focus from the recorder. Otherwise focusOutEvent() would end the
    // recording on the press, and the click that follows would start a new one instead of stopping
    // it.
    record_->setFocusPolicy(Qt::NoFocus);
    clear_->setFocusPolicy(Qt::NoFocus);
    row->addWidget(caps_);
    row->addWidget(record_);
    row->addWidget(clear_);
    row->addStretch(1);
    connect(record_, &QPushButton::clicked, this, [this] {
        if (recording_) {
            stopRecording();
        } else {
            startRecording();
        }
    });
    connect(clear_, &QPushButton::clicked, this, [this] {
        stopRecording();
        shortcuts_.setShortcut(name_, std::nullopt);
        refresh();
    });
    refresh();
}

ShortcutRecorder::~ShortcutRecorder() { stopRecording(); }

void ShortcutRecorder::refresh() {
    const auto current = shortcuts_.shortcut(name_);
    QStringList shown;
    if (current) {
        for (const QString& cap : shortcutCaps(*current)) shown << displayCap(cap);
    }
    caps_->setKeys(shown);
    caps_->setVisible(!shown.isEmpty() && !recording_);
    record_->setText(recording_ ? localized("Type the keys\u2026", "Tasten drücken\u2026")
                                : localized("Record", "Aufnehmen"));
    clear_->setEnabled(current.has_value() && !recording_);
}

void ShortcutRecorder::startRecording() {
    if (recording_) return;
    recording_ = true;
    // No grab while recording: the combination must reach this window, also the current one.
    wasEnabled_ = shortcuts_.isEnabled();
    shortcuts_.setEnabled(false);
    setFocus(Qt::OtherFocusReason);
    refresh();
}

void ShortcutRecorder::stopRecording() {
    // Callers stop without asking whether a recording runs. Without this return they would write a
    // stale wasEnabled_ to the component.
    if (!recording_) return;
    recording_ = false;
    shortcuts_.setEnabled(wasEnabled_);
    refresh();
}

void ShortcutRecorder::keyPressEvent(QKeyEvent* event) {
    if (!recording_) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    const int key = event->key();
    if (key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt ||
        key == Qt::Key_Meta || key == Qt::Key_Super_L || key == Qt::Key_Super_R ||
        key == Qt::Key_AltGr) {
        return;  // a modifier alone: wait for the key
    }
    const Qt::KeyboardModifiers held = modifierMask(*event);
    // Only the bare keys are commands here; Ctrl+Escape or Ctrl+Backspace goes on to shortcutFor()
    // like other combinations.
    if (held == Qt::NoModifier && key == Qt::Key_Escape) {
        stopRecording();
        return;
    }
    if (held == Qt::NoModifier && (key == Qt::Key_Backspace || key == Qt::Key_Delete)) {
        stopRecording();
        shortcuts_.setShortcut(name_, std::nullopt);
        refresh();
        return;
    }
    const auto shortcut = shortcutFor(key, held);
    if (!shortcut) return;  // keep recording until a usable combination
    // stopRecording() redraws the old combination, so the change needs a refresh() of its own
    // afterwards.
    stopRecording();
    shortcuts_.setShortcut(name_, shortcut);
    refresh();
}

void ShortcutRecorder::hideEvent(QHideEvent* event) {
    stopRecording();
    QWidget::hideEvent(event);
}

void ShortcutRecorder::focusOutEvent(QFocusEvent* event) {
    stopRecording();
    QWidget::focusOutEvent(event);
}

}  // namespace lark::ui
