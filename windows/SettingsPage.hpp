#pragma once
// The frame of the form pages: a two-column form (labels leading, controls trailing), padded 32
// left and right and 24 top and bottom, fixed at the page's width; the height follows the rows.

#include <QWidget>

class QFormLayout;

namespace lark::ui {

class SettingsPage : public QWidget {
public:
    static constexpr int standardWidth = 560;

    explicit SettingsPage(int width = standardWidth, QWidget* parent = nullptr);

    // A labelled row; an empty label leaves the label column blank.
    void addRow(const QString& label, QWidget* content);
    QFormLayout* form() const { return form_; }

private:
    QFormLayout* form_;
};

}  // namespace lark::ui
