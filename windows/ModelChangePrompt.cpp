/*
 * Builds the texts of the dialog that confirms removing a model, updating one or updating the
 * outdated ones, in English or German. Each member switches on the prompt's kind. Names and sizes
 * are looked up in the download manager at each call, so nothing is cached and the same prompt can
 * read differently later. The texts for one model use the name and size helpers, while the bulk
 * text gathers the outdated names and joins them through ICU.
 */
#include "windows/ModelChangePrompt.hpp"

#include <QStringList>

#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "base/Localization.hpp"
#include "models/ModelDownloadManager.hpp"
#include "ui/Text.hpp"

namespace lark::ui {

namespace {

// A model without a catalogue entry is named by its raw identifier, so the title still says which
// model is meant.
QString nameOf(const ModelDownloadManager& downloads, ModelID id) {
    const auto info = downloads.catalog().info(id);
    return info ? QString::fromStdString(info->name) : QString::fromUtf8(rawValue(id).data());
}

// The result is pasted into the middle of a sentence, so an unknown size becomes a noun phrase and
// not an empty string.
QString sizeOf(const ModelDownloadManager& downloads, ModelID id) {
    if (auto size = downloads.exactSizeText(id)) return QString::fromStdString(*size);
    return localized("the downloaded files", "die geladenen Dateien");
}

// UTF-8 is the bridge between Qt and ICU strings; joinedList takes the same way back.
icu::UnicodeString unicode(const QString& s) {
    return icu::UnicodeString::fromUTF8(s.toStdString());
}

}  // namespace

// ModelSettings uses this as the dialog's object name. The bulk prompt leaves its id out because
// that field is only a placeholder there.
std::string ModelChangePrompt::identifier() const {
    switch (kind) {
    case Kind::remove: return "remove-" + std::string(rawValue(id));
    case Kind::update: return "update-" + std::string(rawValue(id));
    case Kind::updateAll: return "update-all";
    }
    // The switch has no default, so a kind without its own case would end here with an empty
    // string.
    return {};
}

QString ModelChangePrompt::title(const ModelDownloadManager& downloads) const {
    switch (kind) {
    case Kind::remove: {
        const QString name = nameOf(downloads, id);
        // The verb stands before the name in English and after it in German, so the text is split
        // around the name: "Remove A?" and "A entfernen?".
        return localized("Remove ", "") + name + localized("?", " entfernen?");
    }
    case Kind::update: {
        const QString name = nameOf(downloads, id);
        return localized("Update ", "") + name + localized("?", " aktualisieren?");
    }
    case Kind::updateAll: return localized("Update models?", "Modelle aktualisieren?");
    }
    return {};
}

QString ModelChangePrompt::removeMessage(const ModelInfo& info, const QString& size) {
    // The note says what stops working without the model. It stays empty for an id that has no
    // case below.
    QString note;
    switch (info.id) {
    case ModelID::parakeet:
        note = localized("Dictation in most languages needs this model.",
                         "Diktat in den meisten Sprachen braucht dieses Modell.");
        break;
    case ModelID::whisper:
        note = localized("Dictation and meetings need this model.",
                         "Diktat und Meetings brauchen dieses Modell.");
        break;
    case ModelID::qwen:
        note = localized("Polishing and rewriting need this model.",
                         "Glätten und Umschreiben brauchen dieses Modell.");
        break;
    }
    const QString name = QString::fromStdString(info.name);
    return name + localized(" will be removed (", " wird entfernt (") + size + QStringLiteral("). ") +
           note + localized(" You can download it again later.", " Du kannst es später erneut laden.");
}

QString ModelChangePrompt::message(const ModelDownloadManager& downloads) const {
    switch (kind) {
    case Kind::remove: {
        const auto info = downloads.catalog().info(id);
        // The title can fall back to the raw identifier, but this text is built from the catalogue
        // entry, so without one it is empty.
        return info ? removeMessage(*info, sizeOf(downloads, id)) : QString();
    }
    case Kind::update: {
        const QString name = nameOf(downloads, id);
        const QString size = sizeOf(downloads, id);
        // With name A and size 3 GB this reads "Replace A with the version in this app? 3 GB will
        // be downloaded."
        return localized("Replace ", "") + name +
               localized(" with the version in this app? ",
                         " durch die Version in dieser App ersetzen? Dabei werden ") +
               size + localized(" will be downloaded.", " geladen.");
    }
    case Kind::updateAll: {
        std::vector<QString> names;
        for (ModelID outdated : downloads.outdatedIDs.get()) {
            // An outdated id without a catalogue entry is left out of the list, not shown by its
            // raw identifier.
            if (auto info = downloads.catalog().info(outdated)) {
                names.push_back(QString::fromStdString(info->name));
            }
        }
        return joinedList(names) + localized(" will be replaced with the versions in this app.",
                                             " werden durch die Versionen in dieser App ersetzt.");
    }
    }
    return {};
}

QString ModelChangePrompt::confirmTitle() const {
    switch (kind) {
    case Kind::remove: return localized("Remove", "Entfernen");
    case Kind::update: return localized("Update", "Aktualisieren");
    case Kind::updateAll: return localized("Update all", "Alle aktualisieren");
    }
    return {};
}

QString ModelChangePrompt::joinedList(const std::vector<QString>& names) {
    UErrorCode status = U_ZERO_ERROR;
    // The word between the names is the texts' language, asked now like every text.
    const icu::Locale locale(localeLanguageCode() == "de" ? "de" : "en");
    // The caller owns what createInstance returns. A failure shows in status, which is checked
    // before the formatter is used.
    std::unique_ptr<icu::ListFormatter> format(icu::ListFormatter::createInstance(
        locale, ULISTFMT_TYPE_AND, ULISTFMT_WIDTH_WIDE, status));
    // ICU reads the items from one contiguous array, so the names are converted into a vector
    // first.
    std::vector<icu::UnicodeString> items;
    for (const QString& n : names) items.push_back(unicode(n));
    icu::UnicodeString out;
    if (U_SUCCESS(status) && format) {
        format->format(items.data(), static_cast<int32_t>(items.size()), out, status);
    }
    // Catches a failed creation as well as a failed format call. The names are then joined by
    // commas alone, as in "A, B, C".
    if (U_FAILURE(status) || !format) {
        QStringList plain;
        for (const QString& n : names) plain << n;
        return plain.join(QStringLiteral(", "));
    }
    // toUTF8String appends to its target, so the string has to start empty.
    std::string utf8;
    out.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

}  // namespace lark::ui
