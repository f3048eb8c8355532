/*
 * Draws the card of one model: icon, name, status line, progress bar, badge, buttons and an error
 * row. The constructor builds the widgets once and ties the buttons to the caller's callbacks;
 * display() then derives texts, badge colour and visibility from a whole look, so nothing lingers
 * from the look before. A click only calls back and leaves the card as it is until display() gets
 * a new look. The static helpers build the status and badge strings from their arguments and the
 * current language or locale, without touching a card.
 */
#include "windows/ModelCard.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <memory>

#include "base/Localization.hpp"
#include "ui/IconTile.hpp"
#include "ui/Icons.hpp"
#include "ui/StatusBadge.hpp"
#include "ui/Text.hpp"
#include "windows/PageText.hpp"

namespace lark::ui {

namespace {

StandardColor tileTint(ModelID id) {
    switch (id) {
    // Blue here is also the fallback after the switch, which C++ needs for a value outside the
    // named cases.
    case ModelID::parakeet: return StandardColor::blue;
    case ModelID::whisper: return StandardColor::teal;
    case ModelID::qwen: return StandardColor::purple;
    }
    return StandardColor::blue;
}

QPushButton* smallButton(const QString& title, QWidget* parent, bool prominent = false) {
    auto* b = new QPushButton(title, parent);
    b->setFont(Theme::font(11, Weight::regular));
    // The comma operators put all three calls under the one `if`. Clearing default and
    // auto-default keeps Enter in a dialog from pressing the button; the dynamic property marks it
    // as prominent.
    if (prominent) b->setDefault(false), b->setAutoDefault(false), b->setProperty("prominent", true);
    return b;
}

}  // namespace

// An absent size and an empty one both give the role alone, so no separator is left dangling: role
// "Fast" with size "600 MB" gives "Fast · 600 MB".
QString ModelCard::statusLine(const ModelInfo& info, const std::optional<std::string>& sizeText) {
    QString line = QString::fromStdString(info.role);
    if (sizeText && !sizeText->empty()) line += QStringLiteral(" \u00b7 ") + QString::fromStdString(*sizeText);
    return line;
}

// Takes a fraction, not a percentage: ICU's percent format multiplies by 100 itself and places the
// sign as the locale wants it. 0.42 gives "42%" in English, while German puts a no-break space
// before the sign.
QString ModelCard::percent(double fraction) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createPercentInstance(icu::Locale(formattingLocale().c_str()), status));
    // ICU reports failure through the status code, so both it and the pointer are checked; the
    // fallback multiplies by 100 itself and ignores the locale.
    if (U_FAILURE(status) || !format) return QString::number(qRound(fraction * 100)) + "%";
    format->setMaximumFractionDigits(0);
    icu::UnicodeString out;
    format->format(fraction, out);
    std::string utf8;
    out.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

std::optional<QString> ModelCard::badgeTitle(const ModelState& state, bool showsActions) {
    using Kind = ModelState::Kind;
    switch (state.kind) {
    case Kind::downloading: return percent(state.progress);
    case Kind::ready: return localized("On this computer", "Auf diesem Computer");
    case Kind::updateAvailable: return localized("Update available", "Update verfügbar");
    case Kind::waiting: return localized("Waiting", "Wartet");
    case Kind::missing:
        // With actions shown, the Download button already tells that the model is missing, so the
        // badge is left out.
        if (showsActions) return std::nullopt;
        return localized("Not downloaded", "Nicht geladen");
    }
    return std::nullopt;
}

ModelCard::ModelCard(ModelInfo info, Actions actions, QWidget* parent)
    : Card(12, parent), info_(std::move(info)) {
    auto* outer = new QVBoxLayout(this);
    outer->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    // The tile and the name read `info_`, because `info` was moved from in the initializer list.
    auto* tile = new IconTile(info_.symbol, Theme::standard(tileTint(info_.id), this), 32, this);
    row->addWidget(tile, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = styledLabel(QString::fromStdString(info_.name), {13, Weight::semibold},
                             Tone::primary, this);
    status_ = styledLabel(QString(), TextStyles::caption, Tone::secondary, this);
    progress_ = new QProgressBar(this);
    // A thousand steps let the bar move in tenths of a percent.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    detail_ = styledLabel(QString(), TextStyles::caption, Tone::secondary, this);
    texts->addWidget(name);
    texts->addWidget(status_);
    texts->addSpacing(4);
    texts->addWidget(progress_);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    row->addSpacing(8);

    auto* trailing = new QVBoxLayout;
    trailing->setSpacing(4);
    // Both rows are kept as members because display() moves the Remove button between them.
    top_ = new QHBoxLayout;
    auto* top = top_;
    top->setSpacing(8);
    badge_ = new StatusBadge(QString(), QColor(), this);
    cancel_ = smallButton(localized("Cancel", "Abbrechen"), this);
    remove_ = smallButton(localized("Remove", "Entfernen"), this);
    download_ = smallButton(QString(), this, true);
    update_ = smallButton(localized("Update", "Aktualisieren"), this, true);
    top->addStretch(1);
    top->addWidget(badge_);
    top->addWidget(cancel_);
    top->addWidget(download_);
    trailing->addLayout(top);
    bottom_ = new QHBoxLayout;
    auto* bottom = bottom_;
    bottom->setSpacing(8);
    bottom->addStretch(1);
    bottom->addWidget(update_);
    bottom->addWidget(remove_);
    trailing->addLayout(bottom);
    row->addLayout(trailing);
    outer->addLayout(row);

    errorRow_ = new QWidget(this);
    auto* errorLine = new QHBoxLayout(errorRow_);
    errorLine->setContentsMargins(0, 0, 0, 0);
    errorLine->setSpacing(4);
    auto* sign = new QLabel(errorRow_);
    const QColor red = Theme::standard(StandardColor::red, this);
    sign->setPixmap(QPixmap::fromImage(Icons::image("exclamationmark.triangle.fill", 12, red)));
    error_ = new QLabel(errorRow_);
    error_->setFont(Theme::font(TextStyles::caption));
    error_->setWordWrap(true);
    QPalette p = error_->palette();
    p.setColor(QPalette::WindowText, red);
    error_->setPalette(p);
    errorLine->addWidget(sign, 0, Qt::AlignTop);
    errorLine->addWidget(error_, 1);
    outer->addWidget(errorRow_);

    // Each lambda holds its own copy of the callback, and an empty callback makes the click do
    // nothing.
    connect(download_, &QPushButton::clicked, this, [a = actions.onDownload] { if (a) a(); });
    connect(update_, &QPushButton::clicked, this, [a = actions.onUpdate] { if (a) a(); });
    connect(remove_, &QPushButton::clicked, this, [a = actions.onRemove] { if (a) a(); });
    connect(cancel_, &QPushButton::clicked, this, [a = actions.onCancel] { if (a) a(); });
    // Applies the initial look, so that hidden parts are hidden before the caller's first
    // display(). Here `look` refers to `look_` itself, and the assignment inside leaves it
    // unchanged.
    display(look_);
}

QLabel* ModelCard::statusLabel() const { return status_; }
QLabel* ModelCard::detailLabel() const { return detail_; }

void ModelCard::display(const Look& look) {
    using Kind = ModelState::Kind;
    look_ = look;
    const Kind kind = look.state.kind;
    status_->setText(statusLine(info_, look.sizeText));
    const bool downloading = kind == Kind::downloading;
    progress_->setVisible(downloading);
    // Clamped first, since QProgressBar ignores values outside its range: 0.4237 becomes 424, and
    // 1.2 becomes 1000.
    progress_->setValue(qRound(std::clamp(look.state.progress, 0.0, 1.0) * 1000));
    detail_->setVisible(downloading && look.progressDetail.has_value());
    detail_->setText(look.progressDetail ? QString::fromStdString(*look.progressDetail) : QString());

    const auto title = badgeTitle(look.state, look.showsActions);
    badge_->setVisible(title.has_value());
    if (title) badge_->setTitle(*title);
    StandardColor tint = StandardColor::gray;
    switch (kind) {
    case Kind::downloading: tint = StandardColor::blue; break;
    case Kind::ready: tint = StandardColor::green; break;
    case Kind::updateAvailable: tint = StandardColor::blue; break;
    case Kind::missing: tint = StandardColor::orange; break;
    case Kind::waiting: break;
    }
    // Waiting takes the theme's secondary colour instead of a standard one, so the gray preset is
    // not used for it.
    badge_->setTint(kind == Kind::waiting ? Theme::secondary(this) : Theme::standard(tint, this));

    const bool actions = look.showsActions;
    // Remove sits beside the badge of a ready model and under it, beside Update, otherwise.
    QHBoxLayout* removeRow = kind == Kind::ready ? top_ : bottom_;
    // indexOf() is -1 when the button is not in the wanted row. Only then does it move, leaving
    // the other row first so that it sits in one layout at a time; addWidget() appends it, which
    // puts it right of the badge or of Update. Repeated looks of the same kind leave the layout
    // alone.
    if (removeRow->indexOf(remove_) < 0) {
        (removeRow == top_ ? bottom_ : top_)->removeWidget(remove_);
        removeRow->addWidget(remove_);
    }
    // Cancel depends on `canCancel` alone, not on `showsActions`, and is missing from the enabling
    // loop below, so a download can be cancelled while the other buttons are hidden or disabled.
    cancel_->setVisible(downloading && look.canCancel);
    remove_->setVisible(actions && (kind == Kind::ready || kind == Kind::updateAvailable));
    update_->setVisible(actions && kind == Kind::updateAvailable);
    download_->setVisible(actions && kind == Kind::missing);
    download_->setText(look.errorMessage ? localized("Try Again", "Erneut versuchen")
                                         : localized("Download", "Laden"));
    for (QPushButton* b : {remove_, update_, download_}) b->setEnabled(look.actionsEnabled);

    // The error row follows the message whatever the kind, so a failed update can show one too.
    errorRow_->setVisible(look.errorMessage.has_value());
    error_->setText(look.errorMessage ? QString::fromStdString(*look.errorMessage) : QString());
    // Without buttons the card reads as one element to assistive technology.
    const bool combine = !look.showsActions && !(downloading && look.canCancel);
    // The combined name reads like "Name, Fast · 600 MB, Not downloaded". The empty string
    // otherwise clears a name left by an earlier look.
    setAccessibleName(combine ? QString::fromStdString(info_.name) + QStringLiteral(", ") +
                                    status_->text() + (title ? QStringLiteral(", ") + *title : QString())
                              : QString());
}

}  // namespace lark::ui
