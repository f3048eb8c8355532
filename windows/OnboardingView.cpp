/*
 * Leads the user from a welcome through three permissions to the model download at step 4. The app
 * model owns the step number: the main button only starts its setup task, and the view follows
 * when setupStep changes. Such a change moves the dots and the icon, asks for the step's
 * permission and restarts the poll, while download changes only call refresh. The poll runs while
 * the window is visible and keeps granted_ current, from which refresh derives the badge and the
 * button. Dots and icon run on the view's own animator and have to be destroyed before it.
 */
#include "windows/OnboardingView.hpp"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/BrandIcon.hpp"
#include "ui/IconTile.hpp"
#include "ui/StatusBadge.hpp"
#include "ui/Text.hpp"
#include "windows/ModelCard.hpp"
#include "windows/ModelSettings.hpp"
#include "windows/PageText.hpp"
#include "windows/StepDots.hpp"

namespace lark::ui {

// The name of the key permission is passed in because it comes from the platform's own words.
// Numbers outside 0 to 3, step 4 among them, get the download title.
QString OnboardingView::stepTitle(int step, const platform::PlatformWords::Pair& keyAccess) {
    switch (step) {
    case 0:
        return localized("Larkscriber stays on this computer",
                         "Larkscriber bleibt auf diesem Computer");
    case 1: return localized("Microphone", "Mikrofon");
    case 2: return localized("Accessibility", "Bedienungshilfen");
    case 3: return localized(keyAccess);
    default: return localized("Download models", "Modelle laden");
    }
}

QString OnboardingView::stepText(int step, bool turboVariant,
                                 const platform::PlatformWords::Pair& keyAccess) {
    switch (step) {
    case 0:
        return localized("Dictate, rewrite, and transcribe without an account. Internet is only "
                         "needed once, to download the models.",
                         "Diktieren, umschreiben und transkribieren, ohne Konto. Internet brauchst "
                         "du nur einmal, zum Laden der Modelle.");
    case 1:
        return localized("The microphone is used for dictation and meetings. Audio is not uploaded.",
                         "Das Mikrofon ist für Diktat und Meetings. Audio wird nicht hochgeladen.");
    case 2:
        return localized("Accessibility lets Larkscriber insert text into the app you are using.",
                         "Bedienungshilfen lassen Larkscriber Text in die App setzen, die du "
                         "gerade nutzt.");
    case 3:
        // The platform's term opens the sentence in both languages, so each version is put
        // together before localized picks one.
        return localized(keyAccess.english + " lets the Alt key start dictation from any app.",
                         keyAccess.german + " lässt die Alt-Taste das Diktat aus jeder App "
                         "starten.");
    default:
        // Size and model name change together with the preferred Whisper variant, which refresh
        // compares with the turbo one.
        return turboVariant
                   ? localized("About 4 GB: Whisper Large v3 Turbo and Qwen3 4B. After this, the "
                               "app stays offline.",
                               "Etwa 4 GB: Whisper Large v3 Turbo und Qwen3 4B. Danach bleibt die "
                               "App offline.")
                   : localized("About 3 GB: Whisper Large v3 and Qwen3 4B. After this, the app "
                               "stays offline.",
                               "Etwa 3 GB: Whisper Large v3 und Qwen3 4B. Danach bleibt die App "
                               "offline.");
    }
}

// The granted flag counts only for steps 1 to 3 and the failed flag only after them. Step 2
// without its permission gives "Allow"; step 4 after a failure gives "Try Again".
QString OnboardingView::primaryButtonTitle(int step, bool granted, bool failed) {
    if (step <= 0) return localized("Get Started", "Los geht\u2019s");
    if (step <= 3) return granted ? localized("Continue", "Weiter") : localized("Allow", "Erlauben");
    return failed ? localized("Try Again", "Erneut versuchen") : localized("Download", "Laden");
}

// Step 0 lands in the default too, but its symbol is not drawn: the icon paints the brand there.
std::string OnboardingView::stepSymbol(int step) {
    switch (step) {
    case 1: return "mic.fill";
    case 2: return "accessibility";
    case 3: return "keyboard.fill";
    default: return "arrow.down.circle.fill";
    }
}

// The colour for step 0 has no effect either, since the welcome icon has a transparent shadow and
// no tile.
StandardColor OnboardingView::stepTint(int step) {
    switch (step) {
    case 1: return StandardColor::red;
    case 2: return StandardColor::blue;
    case 3: return StandardColor::orange;
    default: return StandardColor::green;
    }
}

// The step's icon: the brand at the welcome, the step's tile after it. When the step changes the
// new icon grows from 0.8 and fades in about the centre while the old one shrinks to 0.8 and fades
// out, along one curve. The tile's shadow in its tint is the widget's own (it reaches outside).
class OnboardingView::StepIcon final : public QWidget {
public:
    StepIcon(Animator& animator, QWidget* parent)
        : QWidget(parent), change_(animator, 1.0, [this] { moved(); }) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setAttribute(Qt::WA_TranslucentBackground);
        shadow_ = new QGraphicsDropShadowEffect(this);
        // The widget takes ownership of the effect; shadow_ is kept to give it a new colour, blur
        // and offset at each step.
        setGraphicsEffect(shadow_);
        // step_ starts at -1, so this call passes the check for an unchanged step and sets size
        // and shadow without an animation.
        setStep(0, Curve::none());
    }

    void setStep(int step, const Curve& curve) {
        // Asking for the current step again changes nothing, so an animation under way is not
        // restarted.
        if (step == step_) return;
        // The old step is remembered only if there was one and the change is animated; otherwise
        // the new icon stands there at once.
        const std::optional<int> leaving =
            step_ >= 0 && curve.kind() != Curve::Kind::none ? std::optional<int>(step_) : std::nullopt;
        step_ = step;
        const double edge = iconSize(step);
        const auto m = IconTile::metrics(edge);
        // The effect stays installed at the welcome, and a fully transparent colour makes its
        // shadow vanish.
        shadow_->setColor(step == 0 ? QColor(0, 0, 0, 0)
                                    : Theme::withOpacity(Theme::standard(stepTint(step), this), 0.25));
        shadow_->setBlurRadius(m.shadowRadius);
        shadow_->setOffset(0, m.shadowOffset);
        // The width stays at the brand's 72 for every step while the height follows the icon, 72
        // at the welcome and 64 after it.
        setFixedSize(static_cast<int>(iconSize(0)), static_cast<int>(edge));
        // leaving_ is empty while the value is set and is filled only afterwards. If set reports
        // through moved, an earlier value would be dropped there, because nothing is animating
        // yet.
        leaving_.reset();
        change_.set(leaving ? 0.0 : 1.0);
        leaving_ = leaving;
        if (leaving_) change_.animate(1.0, curve);
        update();
    }

    IconState state() const {
        // At rest the curve reads as none, whichever one ran last.
        return {step_, leaving_, change_.value(), change_.animating() ? change_.curve() : Curve::none()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double done = change_.value();
        // The two shares add up to one. At 0.25 the old icon has opacity 0.75 and scale 0.95, the
        // new one opacity 0.25 and scale 0.85, drawn on top.
        if (leaving_) paintIcon(p, *leaving_, 1 - done);
        paintIcon(p, step_, done);
    }

private:
    static double iconSize(int step) { return step == 0 ? 72 : 64; }

    void moved() {
        // Once the animation has ended the old step is forgotten, so the next paint draws one icon
        // and state reports none leaving.
        if (leaving_ && !change_.animating()) leaving_.reset();
        update();
    }

    // `shown` 1 is the icon at rest; 0 gone, at 0.8 of its size.
    void paintIcon(QPainter& p, int step, double shown) {
        // Only the opacity is clamped. A curve that overshoots to 1.05 still enlarges the icon to
        // 1.01 of its size at full opacity.
        const double opacity = std::clamp(shown, 0.0, 1.0);
        if (opacity <= 0) return;
        const double edge = iconSize(step);
        const QPointF centre(width() / 2.0, height() / 2.0);
        p.save();
        p.setOpacity(opacity);
        // With the origin at the centre and the rectangle laid around it, the scaling keeps the
        // icon in place.
        p.translate(centre);
        p.scale(0.8 + 0.2 * shown, 0.8 + 0.2 * shown);
        const QRectF rect(-edge / 2, -edge / 2, edge, edge);
        if (step == 0) {
            BrandIcon::paint(p, rect);
        } else {
            // The tile's own shadow is off because the widget's effect already draws one; with
            // both there would be two.
            IconTile::paint(p, rect, stepSymbol(step), Theme::standard(stepTint(step), this), 1,
                            /*withShadow=*/false);
        }
        p.restore();
    }

    Animated<double> change_;
    QGraphicsDropShadowEffect* shadow_ = nullptr;
    int step_ = -1;
    std::optional<int> leaving_;
};

OnboardingView::OnboardingView(AppModel& model) : model_(model), animator_(model.runtime()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(36, 12, 36, 32);
    layout->setSpacing(20);
    // The window takes its size from the layout, so it grows and shrinks as the steps show and
    // hide their parts.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    dots_ = new StepDots(animator_, 0, stepCount, this);
    icon_ = new StepIcon(animator_, this);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    title_ = styledLabel(QString(), {TextStyles::title2.size, Weight::semibold}, Tone::primary, this);
    title_->setObjectName("setup.title");
    title_->setAlignment(Qt::AlignCenter);
    text_ = styledLabel(QString(), TextStyles::body, Tone::secondary, this);
    text_->setAlignment(Qt::AlignCenter);
    texts->addWidget(title_);
    texts->addWidget(text_);
    desktopNote_ = styledLabel(QString(), TextStyles::caption, Tone::secondary, this);
    desktopNote_->setObjectName("setup.desktopNote");
    desktopNote_->setAlignment(Qt::AlignCenter);
    desktopNote_->setVisible(false);
    texts->addWidget(desktopNote_);
    badge_ = new StatusBadge(QString(), QColor(), this);
    badge_->setObjectName("setup.badge");

    models_ = new QWidget(this);
    auto* modelColumn = new QVBoxLayout(models_);
    modelColumn->setContentsMargins(0, 0, 0, 0);
    modelColumn->setSpacing(8);
    for (const ModelInfo& info : model_.downloads.catalog().catalog()) {
        // Only cancel is given. The other three actions stay empty because refresh asks for looks
        // without action buttons.
        auto* card = new ModelCard(info, {{}, {}, {}, [this] { cancelDownload(); }}, models_);
        cards_[info.id] = card;
        modelColumn->addWidget(card);
    }
    // The progress block is a child of the model column, so a run that goes on during another step
    // does not show it.
    running_ = new QWidget(models_);
    auto* runColumn = new QVBoxLayout(running_);
    runColumn->setContentsMargins(0, 4, 0, 0);
    runColumn->setSpacing(6);
    progress_ = new QProgressBar(running_);
    progress_->setObjectName("setup.progress");
    // A thousand steps give the bar a resolution of a tenth of a percent: a fraction of 0.4237
    // becomes 424.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    status_ = styledLabel(QString(), TextStyles::caption, Tone::secondary, running_);
    runColumn->addWidget(progress_);
    runColumn->addWidget(status_);
    modelColumn->addWidget(running_);
    blocked_ = styledLabel(QString::fromStdString(AppModel::finishFirstText()), TextStyles::caption,
                           Tone::secondary, models_);
    blocked_->setAlignment(Qt::AlignCenter);
    // Its line is kept while it is hidden: a dictation that starts and ends moves nothing.
    keepPlaceWhenHidden(blocked_);
    modelColumn->addWidget(blocked_);

    button_ = new QPushButton(this);
    button_->setObjectName("setup.primary");
    button_->setDefault(true);
    button_->setAutoDefault(true);
    button_->setMinimumHeight(32);

    layout->addWidget(dots_, 0, Qt::AlignHCenter);
    layout->addWidget(icon_, 0, Qt::AlignHCenter);
    layout->addLayout(texts);
    layout->addWidget(badge_, 0, Qt::AlignHCenter);
    layout->addWidget(models_);
    layout->addWidget(button_);
    // This leaves 388 for the content; the two 36s are the side margins set above and must change
    // with them. The fixed width keeps the window equally wide at every step, although its size
    // follows the layout.
    const int inner = 460 - 36 - 36;
    for (QWidget* w : {static_cast<QWidget*>(title_), static_cast<QWidget*>(text_),
                       static_cast<QWidget*>(desktopNote_), models_, static_cast<QWidget*>(button_)}) {
        w->setFixedWidth(inner);
    }

    connect(button_, &QPushButton::clicked, this, [this] {
        // refresh disables the button during a run; this check also catches a click that comes
        // before that refresh.
        if (model_.downloads.isRunning.get()) return;
        model_.start(model_.runSetupStep());
    });
    watch(watches_, [this] {
        // A window that is not on screen shows its step at once when it comes.
        showStep(isVisible() ? stepCurve() : Curve::none());
        // Until this call granted_ still holds the answer for the previous step, which would show
        // the wrong badge and button title.
        check();
        restartPoll();
    }, model_.setupStep);
    auto& d = model_.downloads;
    // setupStep is not listed here because its own watch above ends in refresh through check. Any
    // other value that refresh reads should be in this list, or its change shows late.
    watch(watches_, [this] { refresh(); }, model_.phase, model_.meetingActive, d.isRunning,
          d.status, d.fraction, d.lastError, d.progressDetail, d.exactByteCounts, d.failedModelID,
          d.installations, d.activeModel, d.downloadingID, d.queued, d.activePortion,
          d.missingIDs, d.outdatedIDs);
    showStep(Curve::none());
    refresh();
}

OnboardingView::~OnboardingView() {
    // The poll and the watches both call into the view, so they end before its parts are deleted.
    stopPoll();
    watches_.clear();
    // The parts move on this view's animator: they go before it does.
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
}

OnboardingView::IconState OnboardingView::icon() const { return icon_->state(); }

void OnboardingView::showStep(const Curve& curve) {
    // A step number outside the range is shown as the first or the last step, and refresh clamps
    // it in the same way.
    const int step = std::clamp(model_.setupStep.get(), 0, stepCount - 1);
    dots_->setCurrent(step, curve);
    icon_->setStep(step, curve);
}

// Gives null for a model that is not among the cards.
ModelCard* OnboardingView::card(ModelID id) const {
    const auto at = cards_.find(id);
    return at == cards_.end() ? nullptr : at->second;
}

QString OnboardingView::gnomeTrayNote() {
    return localized(
        "GNOME shows no tray icons by itself: the “AppIndicator and KStatusNotifierItem "
        "Support” extension (Debian package gnome-shell-extension-appindicator) adds them. "
        "Until then Larkscriber runs in a window of its own.",
        "GNOME zeigt von sich aus keine Symbole in der Taskleisten-Ablage: Die Erweiterung "
        "„AppIndicator and KStatusNotifierItem Support“ (Debian-Paket "
        "gnome-shell-extension-appindicator) fügt sie hinzu. Bis dahin läuft Larkscriber in "
        "einem eigenen Fenster.");
}

// The note shows only at the welcome and only with some text; an empty string hides it again. The
// visibility is decided in refresh.
void OnboardingView::setDesktopNote(const QString& note) {
    desktopNote_->setText(note);
    refresh();
}

void OnboardingView::cancelDownload() { ModelSettings::cancelDownload(model_.downloads); }

// Asks the platform about the current step's permission and keeps the answer in granted_. Steps
// without a permission reset it to false, so an earlier grant does not carry over. It ends in
// refresh, so badge and button follow at once.
void OnboardingView::check() {
    auto& permissions = model_.platform().permissions;
    switch (model_.setupStep.get()) {
    case 1:
        granted_ = permissions.microphoneAuthorization() ==
                   platform::MicrophoneAuthorization::authorized;
        break;
    case 2: granted_ = permissions.isAccessibilityTrusted(false); break;
    case 3: granted_ = permissions.listenEventAccess(); break;
    default: granted_ = false;
    }
    refresh();
}

runtime::Task<> OnboardingView::pollPermission() {
    // Cancelled when the step changes or the window goes; nothing of the view is touched after
    // a wait that the cancellation ended.
    if (model_.setupStep.get() == 4) {
        co_await model_.downloads.refreshSizes();
    }
    for (;;) {
        // This stands before check because either wait above may have ended by cancellation, and
        // check touches the view.
        if (co_await runtime::isCancelled()) co_return;
        // A permission granted outside this window is noticed here at the next round, without a
        // click.
        check();
        // A cancelled sleep throws. Caught here, it lets the task end normally through the check
        // at the top of the loop.
        try {
            co_await model_.runtime().clock.sleep(pollInterval);
        } catch (const runtime::Cancelled&) {
            // not an error: the loop ends at its next check
        }
    }
}

void OnboardingView::restartPoll() {
    // The old poll goes first, so two never run side by side. A hidden window starts none;
    // showEvent calls this again when it appears.
    stopPoll();
    if (isVisible()) poll_ = model_.start(pollPermission());
}

// The handle is replaced by an empty one after the cancel, so a finished poll is not held. This is
// also called before any poll has been started.
void OnboardingView::stopPoll() {
    poll_.cancel();
    poll_ = {};
}

// Derives everything on screen from the app model and granted_, so it can be called at any time
// and in any order with the other updates.
void OnboardingView::refresh() {
    const auto& downloads = model_.downloads;
    const int step = std::clamp(model_.setupStep.get(), 0, stepCount - 1);
    desktopNote_->setVisible(step == 0 && !desktopNote_->text().isEmpty());
    const auto& keyAccess = model_.platform().words.keyAccess;
    title_->setText(stepTitle(step, keyAccess));
    text_->setText(stepText(step, downloads.preferredWhisperVariant() == ModelCatalog::turboVariant,
                            keyAccess));
    const bool permissionStep = step >= 1 && step <= 3;
    badge_->setVisible(permissionStep);
    badge_->setTitle(granted_ ? localized("Allowed", "Erlaubt")
                              : localized("Not allowed yet", "Noch nicht erlaubt"));
    badge_->setTint(Theme::standard(granted_ ? StandardColor::green : StandardColor::orange, this));
    // A stored download error is what turns the download button into "Try Again".
    button_->setText(primaryButtonTitle(step, granted_, downloads.lastError.get().has_value()));

    const bool downloadStep = step == 4;
    const bool running = downloads.isRunning.get();
    models_->setVisible(downloadStep);
    // The cards are updated at every step, even while hidden, so they are right the moment the
    // download step appears.
    for (auto& [id, card] : cards_) card->display(ModelSettings::cardLook(model_, id, false));
    running_->setVisible(running);
    progress_->setValue(qRound(std::clamp(downloads.fraction.get(), 0.0, 1.0) * 1000));
    status_->setText(QString::fromStdString(downloads.status.get()));
    // While models must not change the step waits, and says why.
    const bool blocked = downloadStep && !running && !model_.canManageModels();
    blocked_->setVisible(blocked);
    // A run disables the button at every step, while the block applies to the download step alone.
    button_->setEnabled(!running && !blocked);
    button_->setDefault(!running);
}

void OnboardingView::showEvent(QShowEvent* event) {
    GlassWindow::showEvent(event);
    // A permission may have changed while the window was hidden, so it is asked for at once, ahead
    // of the new poll.
    check();
    restartPoll();
}

void OnboardingView::hideEvent(QHideEvent* event) {
    // Nothing is polled while the window is hidden; the next show starts a new poll.
    stopPoll();
    GlassWindow::hideEvent(event);
}

}  // namespace lark::ui
