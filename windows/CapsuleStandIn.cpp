/*
 * Turns the absence reason and four model values into one strip with a notice, a line of text and
 * a copy button. Each change runs refresh(), which works out anew what is visible and reports a
 * changed height through heightChanged. The show and hide events settle when the notice counts as
 * told: seen_ is set while it is on the screen, and the user defaults are written when the window
 * goes away. Until follow() supplies a reason the strip stays hidden.
 */
#include "windows/CapsuleStandIn.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/Text.hpp"
#include "windows/Hairline.hpp"
#include "windows/PageText.hpp"

namespace lark::ui {

namespace {

// These names are stored in the user defaults and compared by told(). Changing one makes its
// notice appear again for people who had already been told.
const char* reasonName(CapsuleAbsence reason) {
    switch (reason) {
    case CapsuleAbsence::gnome: return "gnome";
    case CapsuleAbsence::noOverlay: return "noOverlay";
    case CapsuleAbsence::hostFailed: return "hostFailed";
    }
    return "";
}

}  // namespace

QString CapsuleStandIn::noticeText(CapsuleAbsence reason) {
    switch (reason) {
    case CapsuleAbsence::gnome:
        return localized(
            "GNOME keeps no window above the others without giving it the keyboard, so the "
            "recording capsule cannot float here. While you dictate, the live text shows in this "
            "window.",
            "GNOME hält kein Fenster über den anderen, ohne ihm die Tastatur zu geben, darum kann "
            "die Aufnahmekapsel hier nicht schweben. Während du diktierst, erscheint der Live-Text "
            "in diesem Fenster.");
    case CapsuleAbsence::noOverlay:
        return localized(
            "This desktop offers no overlay for the recording capsule. While you dictate, the "
            "live text shows in this window.",
            "Dieser Desktop bietet keine Überlagerung für die Aufnahmekapsel. Während du "
            "diktierst, erscheint der Live-Text in diesem Fenster.");
    case CapsuleAbsence::hostFailed:
        return localized(
            "The recording capsule's helper program could not run, so the capsule cannot float. "
            "While you dictate, the live text shows in this window.",
            "Das Hilfsprogramm der Aufnahmekapsel ließ sich nicht starten, darum kann die Kapsel "
            "nicht schweben. Während du diktierst, erscheint der Live-Text in diesem Fenster.");
    }
    return {};
}

CapsuleStandIn::CapsuleStandIn(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("capsuleStandIn");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(6);
    outer->addLayout(column);
    outer->addWidget(new Hairline(false, this));  // apart from the palette's search field
    notice_ = styledLabel(QString(), TextStyles::caption, Tone::secondary, this);
    notice_->setObjectName("capsuleStandIn.notice");
    column->addWidget(notice_);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    live_ = styledLabel(QString(), TextStyles::body, Tone::primary, this);
    live_->setObjectName("capsuleStandIn.live");
    live_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(live_, 1);
    copy_ = new QPushButton(this);
    copy_->setObjectName("capsuleStandIn.copy");
    // A click on the button leaves the keyboard focus where it was, for instance in a search
    // field.
    copy_->setFocusPolicy(Qt::NoFocus);
    connect(copy_, &QPushButton::clicked, this, [this] { model_.copyPendingText(); });
    row->addWidget(copy_, 0, Qt::AlignTop);
    column->addLayout(row);
    watch(watches_, [this] { refresh(); }, model_.phase, model_.livePreview,
          model_.pendingCopyText, model_.pendingCopyConfirmed);
    // An explicit hide keeps the strip from appearing together with its parent before follow() has
    // given a reason.
    setVisible(false);
}

// Takes the current reason first and then observes. A later change clears seen_, because that flag
// belonged to the notice of the previous reason.
void CapsuleStandIn::follow(runtime::Observable<std::optional<CapsuleAbsence>>& absence) {
    reason_ = absence.get();
    absenceWatch_ = absence.observe([this](const std::optional<CapsuleAbsence>& reason) {
        reason_ = reason;
        seen_ = false;
        refresh();
    });
    refresh();
}

// The key holds a single name, so the latest reason told replaces the one before: after gnome and
// then hostFailed, a return to gnome shows its notice again. A missing value or one that is not a
// string counts as not told.
bool CapsuleStandIn::told(CapsuleAbsence reason) const {
    const auto value = model_.platform().userDefaults.value(toldKey);
    return value && value->is_string() && value->get<std::string>() == reasonName(reason);
}

// isHidden() reads the label's own flag, so the answer does not depend on whether the window
// around it is open.
bool CapsuleStandIn::noticeShown() const { return !notice_->isHidden(); }
QString CapsuleStandIn::liveText() const { return live_->isHidden() ? QString() : live_->text(); }

int CapsuleStandIn::neededHeight() const {
    if (isHidden()) return 0;
    // Wrapped text makes the height depend on the width. A limit set from outside is preferred to
    // the present width, which may not be laid out yet: with a maximum of 360 the height is worked
    // out for 360, whatever width() says. QWIDGETSIZE_MAX is Qt's value for no limit.
    const int w = maximumWidth() < QWIDGETSIZE_MAX ? maximumWidth() : width();
    return hasHeightForWidth() ? heightForWidth(w) : sizeHint().height();
}

void CapsuleStandIn::refresh() {
    // Measured before anything changes, so the end of the method can tell whether the height
    // differs.
    const int before = neededHeight();
    if (!reason_) {
        setVisible(false);
    } else {
        notice_->setText(noticeText(*reason_));
        notice_->setVisible(!told(*reason_));
        const auto& offered = model_.pendingCopyText.get();
        const auto& phase = model_.phase.get();
        const bool listening = phase.is(CapturePhase::Case::recording) ||
                               phase.is(CapturePhase::Case::handsFree) ||
                               phase.is(CapturePhase::Case::working);
        QString text;
        // An offered result goes before the live preview, even while another dictation runs. With
        // neither, the text stays empty and the line is hidden.
        if (offered) {
            text = QString::fromStdString(*offered);
        } else if (listening) {
            text = QString::fromStdString(model_.livePreview.get());
        }
        live_->setText(text);
        live_->setVisible(!text.isEmpty());
        copy_->setVisible(offered.has_value());
        copy_->setText(model_.pendingCopyConfirmed.get() ? localized("Copied", "Kopiert")
                                                         : localized("Copy", "Kopieren"));
        // The children are asked with isHidden() because isVisible() is false for both while the
        // strip itself is hidden, and it could then never show itself again.
        setVisible(!notice_->isHidden() || !live_->isHidden());
        // A notice that turns up in a strip already on the screen brings no show event, so it is
        // marked as seen here.
        if (!notice_->isHidden() && isVisible()) seen_ = true;
    }
    const int after = neededHeight();
    if (after != before && heightChanged) heightChanged(after);
}

void CapsuleStandIn::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!notice_->isHidden() && window()->isVisible()) seen_ = true;
}

void CapsuleStandIn::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The window that showed the notice went away: it was told.
    if (seen_ && reason_ && !window()->isVisible()) {
        seen_ = false;
        // Written before refresh(), which reads the value back through told() and then hides the
        // notice.
        model_.platform().userDefaults.set(toldKey, reasonName(*reason_));
        refresh();
    }
}

}  // namespace lark::ui
