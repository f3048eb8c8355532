#pragma once
// The header row of the meeting, files, history and rewrite windows: a coloured symbol tile of
// 30, the title (15 pt semibold, never cut) over a one-line subtitle (12 pt, secondary, cut at
// its end), spacing 1 between them and 12 along the row, a flexible space of at least 12, then
// each trailing control as an item of its own. Padded 20 left and right and 12 top and bottom.
//
//     auto* header = new WindowHeader("doc.text.fill", StandardColor::teal, "Transcribe files",
//                                     "Each recording becomes a text file.", {}, parent);

#include <QString>
#include <QWidget>

#include <string>
#include <vector>

#include "ui/Theme.hpp"

class QLabel;

namespace lark::ui {

class ElidedLabel;
class IconTile;

class WindowHeader final : public QWidget {
public:
    WindowHeader(std::string symbol, StandardColor tint, QString title, QString subtitle,
                 std::vector<QWidget*> trailing, QWidget* parent = nullptr);

    QString title() const;
    QString subtitle() const;
    void setSubtitle(const QString& subtitle);
    ElidedLabel* subtitleLabel() const { return subtitle_; }
    IconTile* tile() const { return tile_; }

    static constexpr int tileSize = 30;

protected:
    void changeEvent(QEvent* event) override;

private:
    StandardColor tint_;
    IconTile* tile_;
    QLabel* title_;
    ElidedLabel* subtitle_;
};

}  // namespace lark::ui
