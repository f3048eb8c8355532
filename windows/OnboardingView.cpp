#include "windows/OnboardingView.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/Text.hpp"

namespace lark::ui {

namespace {
constexpr int stepCount = 5;
}

QString OnboardingView::stepTitle(int step) {
    switch (step) {
    case 0:
        return localized("Larkscriber stays on this computer",
                         "Larkscriber bleibt auf diesem Computer");
    case 1: return localized("Microphone", "Mikrofon");
    case 2: return localized("Accessibility", "Bedienungshilfen");
    case 3: return localized("Input Monitoring", "Eingabeüberwachung");
    default: return localized("Download models", "Modelle laden");
    }
}

QString OnboardingView::stepText(int step, bool turboVariant) {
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
        return localized("Input Monitoring lets the Option key start dictation from any app.",
                         "Eingabeüberwachung lässt die Option-Taste das Diktat aus jeder App "
                         "starten.");
    default:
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

OnboardingView::OnboardingView(AppModel& model) : model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(36, 12, 36, 32);
    layout->setSpacing(20);
    dots_ = new QLabel(this);
    dots_->setAlignment(Qt::AlignCenter);
    title_ = new QLabel(this);
    title_->setObjectName("setup.title");
    title_->setAlignment(Qt::AlignCenter);
    QFont font = title_->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    title_->setFont(font);
    text_ = new QLabel(this);
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignCenter);
    badge_ = new QLabel(this);
    badge_->setObjectName("setup.badge");
    badge_->setAlignment(Qt::AlignCenter);
    blocked_ = new QLabel(AppModel::finishFirstText().c_str(), this);
    blocked_->setAlignment(Qt::AlignCenter);
    progress_ = new QLabel(this);
    progress_->setObjectName("setup.progress");
    progress_->setAlignment(Qt::AlignCenter);
    progress_->setWordWrap(true);
    button_ = new QPushButton(this);
    button_->setObjectName("setup.primary");
    button_->setDefault(true);
    for (QWidget* w : {static_cast<QWidget*>(dots_), static_cast<QWidget*>(title_),
                       static_cast<QWidget*>(text_), static_cast<QWidget*>(badge_),
                       static_cast<QWidget*>(blocked_), static_cast<QWidget*>(progress_),
                       static_cast<QWidget*>(button_)}) {
        layout->addWidget(w);
    }
    setFixedWidth(460);

    connect(button_, &QPushButton::clicked, this,
            [this] { runtime::spawn(model_.runtime().main, model_.runSetupStep()); });
    poll_.setInterval(1000);
    connect(&poll_, &QTimer::timeout, this, [this] { pollPermission(); });
    watch(watches_, [this] { pollPermission(); }, model_.setupStep);
    auto& downloads = model_.downloads;
    watch(watches_, [this] { refresh(); }, model_.phase, model_.meetingActive, downloads.isRunning,
          downloads.status, downloads.fraction, downloads.lastError);
    refresh();
}

void OnboardingView::pollPermission() {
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

void OnboardingView::refresh() {
    const auto& downloads = model_.downloads;
    const int step = model_.setupStep.get();
    dots_->setText(localized("Step ", "Schritt ") + QString::number(std::clamp(step, 0, 4) + 1) +
                   localized(" of ", " von ") + QString::number(stepCount));
    title_->setText(stepTitle(step));
    text_->setText(stepText(step, model_.downloads.preferredWhisperVariant() ==
                                      ModelCatalog::turboVariant));
    const bool permissionStep = step >= 1 && step <= 3;
    badge_->setVisible(permissionStep);
    badge_->setText(granted_ ? localized("Allowed", "Erlaubt")
                             : localized("Not allowed yet", "Noch nicht erlaubt"));
    QString label;
    if (step == 0) {
        label = localized("Get Started", "Los geht\u2019s");
    } else if (permissionStep) {
        label = granted_ ? localized("Continue", "Weiter") : localized("Allow", "Erlauben");
    } else if (downloads.lastError.get()) {
        label = localized("Try Again", "Erneut versuchen");
    } else {
        label = localized("Download", "Laden");
    }
    button_->setText(label);

    const bool downloadStep = !permissionStep && step != 0;
    const bool running = downloads.isRunning.get();
    QString progress;
    if (downloadStep && running) {
        progress = QString::fromStdString(downloads.status.get()) +
                   QStringLiteral(" (%1 %)").arg(qRound(downloads.fraction.get() * 100));
    } else if (downloadStep && downloads.lastError.get()) {
        progress = QString::fromStdString(*downloads.lastError.get());
    }
    progress_->setText(progress);
    progress_->setVisible(!progress.isEmpty());
    // While models must not change the step waits (and says why); a run in progress is only
    // shown.
    const bool blocked = downloadStep && !running && !model_.canManageModels();
    blocked_->setVisible(blocked);
    button_->setEnabled(!(downloadStep && (running || blocked)));
}

void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    pollPermission();
    poll_.start();
}

void OnboardingView::hideEvent(QHideEvent* event) {
    poll_.stop();
    QWidget::hideEvent(event);
}

}  // namespace lark::ui
