#pragma once
// A model change that waits for the user's confirmation: remove a model, update a model, or
// update every outdated one; with the texts of its dialog.

#include <QString>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/ModelCatalog.hpp"

namespace lark {
class ModelDownloadManager;
}

namespace lark::ui {

struct ModelChangePrompt {
    enum class Kind { remove, update, updateAll };
    Kind kind = Kind::remove;
    ModelID id = ModelID::whisper;  // not used by updateAll

    static ModelChangePrompt remove(ModelID id) { return {Kind::remove, id}; }
    static ModelChangePrompt update(ModelID id) { return {Kind::update, id}; }
    static ModelChangePrompt updateAll() { return {Kind::updateAll, ModelID::whisper}; }
    bool operator==(const ModelChangePrompt& o) const {
        return kind == o.kind && (kind == Kind::updateAll || id == o.id);
    }

    // "remove-whisper", "update-qwen", "update-all".
    std::string identifier() const;
    QString title(const ModelDownloadManager& downloads) const;
    QString message(const ModelDownloadManager& downloads) const;
    QString confirmTitle() const;

    static QString removeMessage(const ModelInfo& info, const QString& size);
    // Names joined by the locale's list of type "and" ("A and B", "A und B").
    static QString joinedList(const std::vector<QString>& names);
};

}  // namespace lark::ui
