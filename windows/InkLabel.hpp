#pragma once
// A plain-text label in one of the appearance's colours (secondary, tertiary, a tint): the colour
// is looked up again whenever the label's appearance changes, so a window switched to dark draws
// its secondary texts in the dark form. Word-wrapped labels keep their height-for-width.
//
//     auto* time = new InkLabel("0:07", Theme::font(11), [](const QWidget* w) {
//         return Theme::tertiary(w);
//     }, parent);

#include <QFont>
#include <QLabel>

#include <functional>

namespace lark::ui {

class InkLabel final : public QLabel {
public:
    using Ink = std::function<QColor(const QWidget*)>;

    InkLabel(const QString& text, QFont font, Ink ink, QWidget* parent = nullptr);

    // Wraps over as many lines as the width needs, top-aligned, each line as high as the font's.
    void setWrapping();

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyInk();

    Ink ink_;
};

}  // namespace lark::ui
