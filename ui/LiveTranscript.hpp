#pragma once
// A block of live or offered text whose width follows the text: as wide as the text on one line
// up to `maxWidth`, wrapping inside `maxWidth` beyond it, at most `maxLines` lines. Live text
// (not prominent, secondary colour) loses its beginning when it is too long, so the newest words
// stay visible; an offered text (prominent, primary colour) loses its end.

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

class QPainter;

namespace lark::ui {

struct LiveTranscript {
    static constexpr double lineSpacing = 2;
    static constexpr double unmeasuredWidth = 48;

    QString text;
    double maxWidth = 400;
    int maxLines = 2;
    bool prominent = false;

    static QFont font();  // 13 pt regular
    // The width of the text set on one line.
    double singleLineWidth() const;
    // min(maxWidth, the one-line width); 48 before there is anything to measure.
    double width() const;
    // The lines drawn, wrapped in width(), cut with an ellipsis where they would exceed maxLines.
    QStringList lines() const;
    QSizeF size() const;
    // The lines leading-aligned at the bottom of `frame`.
    void paint(QPainter& painter, const QRectF& frame, const QColor& color) const;
};

}  // namespace lark::ui
