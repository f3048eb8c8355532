#pragma once
// The title over a block of rows: 11 pt semibold in the secondary colour, leading-aligned over the
// full width, padded 8 left and right, 8 on top and 2 below. Marked as a heading for assistive
// technology.
//
//     list->addWidget(new SectionHeader("Dictation"));

#include <QString>
#include <QWidget>

namespace lark::ui {

class SectionHeader final : public QWidget {
public:
    explicit SectionHeader(QString title, QWidget* parent = nullptr);

    const QString& title() const { return title_; }
    void setTitle(QString title);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
};

}  // namespace lark::ui
