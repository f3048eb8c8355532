#pragma once
// What a list shows when it has nothing: centred in all the space it is given, a column (spacing
// 8) of the symbol at 28 pt in the tertiary colour, the title at 14 pt semibold in the primary
// colour and, when there is one, the message at 12 pt in the secondary colour, centred over
// several lines at most 320 wide. Padded 16 on every edge.
//
//     new EmptyStateView("magnifyingglass", "No results", std::nullopt, parent);

#include <QString>
#include <QWidget>

#include <optional>
#include <string>

namespace lark::ui {

class EmptyStateView final : public QWidget {
public:
    EmptyStateView(std::string symbol, QString title, std::optional<QString> message,
                   QWidget* parent = nullptr);

    void setSymbol(std::string symbol);
    void setTitle(QString title);
    void setMessage(std::optional<QString> message);
    const QString& title() const { return title_; }
    const std::optional<QString>& message() const { return message_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr double symbolSize = 28;
    static constexpr double spacing = 8;
    static constexpr double messageWidth = 320;
    static constexpr double padding = 16;

    // Where the three parts go in a widget of `size` (the message's rectangle is empty without
    // a message).
    struct Layout {
        QRectF symbol;
        QRectF title;
        QRectF message;
    };
    Layout layoutIn(QSizeF size) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSizeF contentSize() const;

    std::string symbol_;
    QString title_;
    std::optional<QString> message_;
};

}  // namespace lark::ui
