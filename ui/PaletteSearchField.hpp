#pragma once
// The palette's search line: a plain single-line text field (no frame, no background of its own)
// in the application font at `fontSize`, showing the placeholder while empty, padded 18 left and
// right and exactly 56 high; the width follows the container. Return and the end of editing run
// nothing. The text and the focus belong to the caller: setText/textChanged and
// setFocused/focusChanged keep the caller's state and the field in step.
//
//     auto* search = new PaletteSearchField("Search", 20, parent);
//     search->textChanged = [this](const QString& q) { query_ = q; refresh(); };
//     search->setFocused(true);

#include <QString>
#include <QWidget>

#include <functional>

class QLineEdit;

namespace lark::ui {

class PaletteSearchField final : public QWidget {
public:
    PaletteSearchField(QString placeholder, double fontSize, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);  // does not call textChanged
    bool isFocused() const;
    void setFocused(bool focused);
    QLineEdit* lineEdit() const { return edit_; }

    std::function<void(const QString&)> textChanged;
    std::function<void(bool)> focusChanged;

    QSize sizeHint() const override;

    static constexpr int height = 56;
    static constexpr int padding = 18;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* edit_;
    bool settingText_ = false;
};

}  // namespace lark::ui
