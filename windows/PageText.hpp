#pragma once
// The texts of the settings and setup pages: a wrapping label in one of the kit's text styles
// and foreground tones, its colour looked up again when the appearance changes; notes that keep
// their place while hidden.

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

// A note that comes and goes with the state (such as "Finish what you're doing first."): its
// layout keeps its place while it is hidden, so that nothing around it moves.
void keepPlaceWhenHidden(QWidget* note);

}  // namespace lark::ui
