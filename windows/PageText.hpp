#pragma once
// The texts of the settings and setup pages: a wrapping label in one of the kit's text styles
// and foreground tones, its colour looked up again when the appearance changes.

#include <QLabel>

#include "ui/Theme.hpp"

namespace lark::ui {

enum class Tone { primary, secondary, tertiary };

class StyledLabel final : public QLabel {
public:
    StyledLabel(const QString& text, TextStyle style, Tone tone, QWidget* parent = nullptr);
    void setTone(Tone tone);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyTone();
    Tone tone_;
};

StyledLabel* styledLabel(const QString& text, TextStyle style, Tone tone, QWidget* parent);

}  // namespace lark::ui
