#include "windows/RewriteView.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app/RewriteAction.hpp"
#include "base/SpeechChoice.hpp"
#include "base/TextTrim.hpp"
#include "ui/ActionBar.hpp"
#include "ui/ActionBarButton.hpp"
#include "ui/ActionBarDivider.hpp"
#include "ui/AppBadge.hpp"
#include "ui/Card.hpp"
#include "ui/KeyDownMonitor.hpp"
#include "ui/KeyPress.hpp"
#include "ui/PaletteRow.hpp"
#include "ui/PaletteSearchField.hpp"
#include "ui/SectionHeader.hpp"
#include "ui/Text.hpp"
#include "ui/Theme.hpp"
#include "windows/ClearScrollArea.hpp"
#include "windows/Hairline.hpp"

namespace lark::ui {

namespace {

struct ActionLook {
    const char* symbol;
    StandardColor tint;
};

// The rows' looks, in the order of the actions.
constexpr ActionLook looks[] = {
    {"sparkles", StandardColor::blue},
    {"arrow.down.right.and.arrow.up.left", StandardColor::orange},
    {"arrow.up.left.and.arrow.down.right", StandardColor::green},
    {"briefcase.fill", StandardColor::indigo},
    {"face.smiling", StandardColor::yellow},
    {"list.bullet", StandardColor::teal},
    {"checklist", StandardColor::pink},
    {"character.bubble", StandardColor::purple},
};

RewriteAction actionAt(int position) {
    return allRewriteActions()[static_cast<std::size_t>(position)];
}

}  // namespace

RewriteView::RewriteView(AppModel& model) : model_(model) {
    setFixedSize(width, height);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    instruction_ = new PaletteSearchField(
        localized("Describe the change or pick an action…", "Änderung beschreiben oder Aktion wählen…"),
        18, this);
    instruction_->setObjectName("rewrite.instruction");
    instruction_->textChanged = [this](const QString& text) {
        model_.rewriteInstruction = text.toStdString();
    };
    column->addWidget(instruction_);
    column->addWidget(new Hairline(false, this));

    auto* scroll = new ClearScrollArea(this);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* list = new QVBoxLayout(content);
    list->setContentsMargins(8, 0, 8, 8);
    list->setSpacing(0);
    list->addWidget(new SectionHeader(localized("Selected text", "Markierter Text"), content));
    auto* card = new Card(12, content);
    auto* cardLayout = new QVBoxLayout(card);
    preview_ = new QLabel(card);
    preview_->setObjectName("rewrite.preview");
    preview_->setTextFormat(Qt::PlainText);
    preview_->setWordWrap(true);
    preview_->setFont(Theme::font(13));
    preview_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    cardLayout->addWidget(preview_);
    auto* cardRow = new QHBoxLayout;
    cardRow->setContentsMargins(8, 0, 8, 8);
    cardRow->addWidget(card);
    list->addLayout(cardRow);
    list->addWidget(new SectionHeader(localized("Actions", "Aktionen"), content));
    const auto all = allRewriteActions();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const int position = static_cast<int>(i);
        auto* row = new PaletteRow({looks[i].symbol, Theme::standard(looks[i].tint, this),
                                    QString::fromStdString(title(all[i])), std::nullopt,
                                    std::nullopt, {"⌘", QString::number(position + 1)}, false, true},
                                   content);
        row->setObjectName(QStringLiteral("rewrite.action.") +
                           QString::fromUtf8(caseName(all[i]).data(),
                                             static_cast<qsizetype>(caseName(all[i]).size())));
        row->onHover = [this, position] { setSelection(position); };
        const RewriteAction action = all[i];
        row->onClick = [this, action] { run(action); };
        list->addWidget(row);
        rows_.push_back(row);
    }
    list->addStretch(1);
    scroll->setContent(content);
    column->addWidget(scroll, 1);

    badge_ = new AppBadge({}, this);
    auto* trailing = new QWidget(this);
    auto* line = new QHBoxLayout(trailing);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    speak_ = new ActionBarButton(localized("Speak Instruction", "Anweisung sprechen"), {"⌘", "D"},
                                 false, [this] { speakInstruction(); }, trailing);
    speak_->setObjectName("rewrite.speak");
    line->addWidget(speak_);
    line->addWidget(new ActionBarDivider(trailing));
    apply_ = new ActionBarButton({}, {"↵"}, true, [this] { apply(); }, trailing);
    apply_->setObjectName("rewrite.apply");
    line->addWidget(apply_);
    column->addWidget(new ActionBar(badge_, trailing, this));

    new KeyDownMonitor([this](QKeyEvent& e) { return handleKey(e); }, this);
    watch(watches_, [this] { refresh(); }, model_.rewriteText, model_.rewriteInstruction,
          model_.phase, model_.settings.translateTarget);
    refresh();
}

RewriteView::~RewriteView() = default;

bool RewriteView::hasInstruction() const { return !trimmed(model_.rewriteInstruction.get()).empty(); }

QString RewriteView::statusText() const {
    const auto& phase = model_.phase.get();
    if (phase.is(CapturePhase::Case::recording) || phase.is(CapturePhase::Case::handsFree)) {
        return localized("Listening…", "Hört zu…");
    }
    if (phase.is(CapturePhase::Case::working)) return QString::fromStdString(phase.statusText());
    return localized("Result replaces the selection", "Ergebnis ersetzt die Markierung");
}

void RewriteView::setSelection(int index) {
    selection_ = std::clamp(index, 0, static_cast<int>(rows_.size()) - 1);
    refresh();
}

void RewriteView::closeWindow() {
    if (QWidget* w = window()) w->close();
}

bool RewriteView::languageModelReady() {
    // Checked while this window still shows: without the model the setup window or the models
    // page comes up in front of it, and nothing is hidden.
    return model_.ensureModelReady(ModelID::qwen);
}

void RewriteView::run(RewriteAction action) {
    if (!languageModelReady()) return;
    closeWindow();
    AppModel& model = model_;
    model.start(model.runAfterHidingApp([&model, action] {
        // the target language as it is when the rewrite starts
        model.start(model.runRewrite(instruction(action, model.settings.translateTarget.get())));
    }));
}

void RewriteView::apply() {
    if (!hasInstruction()) {
        run(actionAt(selection_));
        return;
    }
    if (!languageModelReady()) return;
    closeWindow();
    AppModel& model = model_;
    model.start(model.runAfterHidingApp([&model] { model.start(model.applyRewriteInstruction()); }));
}

void RewriteView::speakInstruction() {
    if (!model_.phase.get().is(CapturePhase::Case::idle)) return;
    model_.start(model_.dictateRewriteInstruction());
}

bool RewriteView::handleKey(QKeyEvent& e) {
    const auto mask = modifierMask(e);
    if (isEscape(e)) {
        closeWindow();
        return true;
    }
    if (isDownArrow(e)) {
        setSelection(std::min(selection_ + 1, 7));
        return true;
    }
    if (isUpArrow(e)) {
        setSelection(std::max(selection_ - 1, 0));
        return true;
    }
    if (isReturn(e)) {
        if (mask == Qt::NoModifier) {
            apply();
            return true;
        }
        if (mask != Qt::ControlModifier) return false;
    } else if (mask != Qt::ControlModifier) {
        return false;
    }
    if (const auto digit = digitOf(e); digit && *digit >= 1 && *digit <= 8) {
        run(actionAt(*digit - 1));
        return true;
    }
    if (e.key() == Qt::Key_D) {
        speakInstruction();
        return true;
    }
    return false;
}

void RewriteView::showEvent(QShowEvent* event) {
    GlassWindow::showEvent(event);
    selection_ = 0;
    refresh();
    instruction_->setFocused(true);
}

void RewriteView::changeEvent(QEvent* event) {
    GlassWindow::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) refresh();  // the preview's colour
}

void RewriteView::refresh() {
    QString text = QString::fromStdString(model_.rewriteText.get());
    if (text.isEmpty()) text = localized("Nothing selected", "Nichts markiert");
    // as many lines as the text needs in the card's width, at most five, the fifth cut with "…"
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    preview_->setText(elidedTail(text, preview_->font(), previewWidth, previewLines));
    const int needed = QFontMetrics(preview_->font())
                           .boundingRect(QRect(0, 0, previewWidth, 100000), Qt::TextWordWrap,
                                         preview_->text())
                           .height();
    preview_->setFixedHeight(needed);
    QPalette pal = preview_->palette();
    pal.setColor(QPalette::WindowText, Theme::secondary(this));
    preview_->setPalette(pal);

    const QString wanted = QString::fromStdString(model_.rewriteInstruction.get());
    if (instruction_->text() != wanted) instruction_->setText(wanted);
    const bool typed = hasInstruction();
    const auto all = allRewriteActions();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        auto fields = rows_[i]->fields();
        fields.isSelected = !typed && static_cast<int>(i) == selection_;
        if (all[i] == RewriteAction::translate) {
            const auto& target = info(model_.settings.translateTarget.get());
            fields.subtitle = localized(target.englishName, target.germanName);
        }
        rows_[i]->setFields(fields);
    }
    badge_->setText(statusText());
    speak_->setEnabled(model_.phase.get().is(CapturePhase::Case::idle));
    apply_->setTitle(typed ? localized("Apply Instruction", "Anweisung anwenden")
                           : QString::fromStdString(title(actionAt(selection_))));
}

}  // namespace lark::ui
