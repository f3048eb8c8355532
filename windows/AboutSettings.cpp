/*
 * Lays the page out once in the constructor; afterwards only the update button's enabled state
 * changes. A click goes to the shared updater, and the updater's observable value in turn drives
 * the button. Both paths look the updater up when they run and cope with there being none.
 */
#include "windows/AboutSettings.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/BuildInfo.hpp"
#include "app/Updater.hpp"
#include "ui/BrandIcon.hpp"
#include "ui/Text.hpp"
#include "windows/PageText.hpp"

namespace lark::ui {

QString AboutSettings::appVersion() { return QString::fromUtf8(build::shortVersion); }

AboutSettings::AboutSettings(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(12);
    column->setSizeConstraint(QLayout::SetMinAndMaxSize);
    auto* icon = new BrandIcon(96, this);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    auto* name = styledLabel(QStringLiteral("Larkscriber"), {TextStyles::title2.size, Weight::semibold},
                             Tone::primary, this);
    name->setAlignment(Qt::AlignCenter);
    column->addWidget(name, 0, Qt::AlignHCenter);
    auto* version = styledLabel(QStringLiteral("Version ") + appVersion(), TextStyles::body,
                                Tone::secondary, this);
    version->setObjectName("about.version");
    version->setAlignment(Qt::AlignCenter);
    column->addWidget(version, 0, Qt::AlignHCenter);
    check_ = new QPushButton(localized("Check for Updates\u2026", "Nach Updates suchen\u2026"), this);
    check_->setObjectName("about.checkForUpdates");
    column->addWidget(check_, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    auto* licences = styledLabel(QStringLiteral("Whisper MIT \u00b7 Qwen Apache 2.0"),
                                 TextStyles::caption, Tone::tertiary, this);
    licences->setAlignment(Qt::AlignCenter);
    column->addWidget(licences, 0, Qt::AlignHCenter);
    // One line each, centred at their own width: a wrapping label would be given a guessed
    // width and break the line.
    for (QLabel* line : {static_cast<QLabel*>(name), static_cast<QLabel*>(version), static_cast<QLabel*>(licences)}) {
        line->setWordWrap(false);
    }
    setFixedWidth(560);

    Updater* updater = Updater::shared();
    // The updater is fetched at the moment of the click, so no pointer taken during construction
    // is kept in the handler.
    connect(check_, &QPushButton::clicked, this, [] {
        if (Updater* u = Updater::shared()) u->checkForUpdates();
    });
    // Reads the current value itself, which is why the observer below can ignore its argument. A
    // null updater gives a disabled button.
    auto refresh = [this] {
        Updater* u = Updater::shared();
        check_->setEnabled(u && u->canCheckForUpdates().get());
    };
    if (updater) {
        watches_.push_back(updater->canCheckForUpdates().observe([refresh](const bool&) { refresh(); }));
    }
    // Sets the first state. Without an updater there is no observer, so this call is then the one
    // that disables the button.
    refresh();
}

}  // namespace lark::ui
