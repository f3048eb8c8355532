#pragma once
// A one-line text in a given font and colour, cut with "…" where it does not fit: at its end, in
// its middle (file names) or at its head (folder paths). The whole text stays the tooltip-free
// accessible name.
//
//     auto* name = new ElidedLabel(Theme::font(13, Weight::medium), Qt::ElideMiddle, parent);
//     name->setText("Interview with a very long name.m4a");

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <functional>

namespace lark::ui {

class ElidedLabel final : public QWidget {
public:
    // The colour is asked for at every paint, so it follows the appearance.
    using Ink = std::function<QColor(const QWidget*)>;

    ElidedLabel(QFont font, Qt::TextElideMode mode, Ink ink, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    // What is drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    Qt::TextElideMode mode_;
    Ink ink_;
};

}  // namespace lark::ui
