#include "ui/CommandPalette.hpp"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "ui/Text.hpp"

namespace lark::ui {

using Case = CapturePhase::Case;

CommandPaletteView::CommandPaletteView(AppModel& model, PaletteContext context,
                                       std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), model_(model), context_(context), onClose_(std::move(onClose)) {
    auto* layout = new QVBoxLayout(this);
    auto* statusRow = new QHBoxLayout;
    status_ = new QLabel(this);
    status_->setObjectName("palette.status");
    inputMonitoring_ = new QPushButton(localized("Allow", "Erlauben"), this);
    inputMonitoring_->setObjectName("palette.inputMonitoring");
    connect(inputMonitoring_, &QPushButton::clicked, this,
            [this] { run([this] { model_.openInputMonitoringSettings(); }); });
    statusRow->addWidget(status_, 1);
    statusRow->addWidget(inputMonitoring_);
    layout->addLayout(statusRow);
    list_ = new QVBoxLayout;
    layout->addLayout(list_);
    layout->addStretch(1);

    watch(watches_, [this] { refresh(); }, model_.phase, model_.meetingActive, model_.needsSetup,
          model_.statusMessage, model_.hotkeyReady);
    refresh();
}

bool CommandPaletteView::needsInputMonitoring() const {
    return model_.phase.get().is(Case::idle) && !model_.meetingActive.get() &&
           model_.statusMessage.get().empty() && !model_.hotkeyReady.get();
}

QString CommandPaletteView::statusText() const {
    const auto& phase = model_.phase.get();
    if (phase.is(Case::recording) || phase.is(Case::handsFree)) {
        return localized("Listening…", "Hört zu…");
    }
    if (phase.is(Case::working)) return QString::fromStdString(phase.statusText());
    if (model_.meetingActive.get()) {
        return localized("Meeting is recording", "Meeting wird aufgenommen");
    }
    if (!model_.statusMessage.get().empty()) {
        return QString::fromStdString(model_.statusMessage.get());
    }
    if (needsInputMonitoring()) {
        return localized("Allow Input Monitoring to dictate",
                         "Eingabeüberwachung fürs Diktat erlauben");
    }
    return localized("Ready", "Bereit");
}

std::vector<CommandPaletteView::Command> CommandPaletteView::commands() const {
    std::vector<Command> out;
    AppModel& m = model_;
    if (m.needsSetup.get()) {
        out.push_back({"setup", localized("Finish setup", "Einrichtung abschließen"),
                       [&m] { m.openWindow("setup"); }});
    }
    out.push_back({"meeting", localized("Meeting", "Meeting"), [&m] { m.openWindow("meeting"); }});
    out.push_back({"files", localized("Transcribe files", "Dateien transkribieren"),
                   [&m] { m.openWindow("files"); }});
    out.push_back({"history", localized("History", "Verlauf"), [&m] { m.openWindow("history"); }});
    out.push_back({"settings", localized("Settings", "Einstellungen"), [&m] { m.openSettings(); }});
    out.push_back({"quit", localized("Quit Larkscriber", "Larkscriber beenden"),
                   [] { QCoreApplication::quit(); }});
    return out;
}

void CommandPaletteView::refresh() {
    status_->setText(statusText());
    inputMonitoring_->setVisible(needsInputMonitoring());
    for (QPushButton* b : buttons_) b->deleteLater();
    buttons_.clear();
    for (const auto& command : commands()) {
        auto* b = new QPushButton(command.title, this);
        b->setObjectName(QString::fromStdString("command." + command.id));
        b->setFlat(true);
        b->setStyleSheet("text-align: left; padding: 6px 10px;");
        connect(b, &QPushButton::clicked, this, [this, perform = command.perform] { run(perform); });
        list_->addWidget(b);
        buttons_.push_back(b);
    }
}

QPushButton* CommandPaletteView::commandButton(const std::string& id) const {
    const auto name = QString::fromStdString("command." + id);
    for (QPushButton* b : buttons_) {
        if (b->objectName() == name) return b;
    }
    return nullptr;
}

void CommandPaletteView::run(const std::function<void()>& action) {
    if (onClose_) onClose_();
    action();
}

void CommandPaletteView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (context_ == PaletteContext::menuBar) {
        model_.bootstrap();
        model_.refreshDictationKey();
    }
}

// --- the floating panel ----------------------------------------------------------------------------

FloatingPalette::FloatingPalette() = default;

FloatingPalette::~FloatingPalette() = default;

void FloatingPalette::detach() {
    panel_.reset();
    model_ = nullptr;
}

bool FloatingPalette::isPanelVisible() const { return panel_ && panel_->isVisible(); }

void FloatingPalette::orderOut() {
    if (panel_) panel_->hide();
}

void FloatingPalette::show() {
    if (!model_) return;
    if (!panel_) {
        panel_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint |
                                                        Qt::WindowStaysOnTopHint);
        panel_->setObjectName("palette");
        panel_->resize(750, 474);
        auto* layout = new QVBoxLayout(panel_.get());
        layout->setContentsMargins(12, 12, 12, 12);
        layout->addWidget(new CommandPaletteView(*model_, PaletteContext::floating,
                                                 [this] { orderOut(); }, panel_.get()));
    }
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        panel_->move(area.center() - QPoint(panel_->width() / 2, panel_->height() / 2));
    }
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

}  // namespace lark::ui
