#pragma once
// The application's mark with a short text, at the leading end of the windows' action bars:
// BrandIcon of size 18, spacing 8, the text at 12 pt in the secondary colour on one line.
//
//     bar->setLeading(new AppBadge("Ready"));

#include <QString>
#include <QWidget>

namespace lark::ui {

class AppBadge final : public QWidget {
public:
    explicit AppBadge(QString text, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(QString text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr double iconSize = 18;
    static constexpr double spacing = 8;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};

}  // namespace lark::ui
