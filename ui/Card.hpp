#pragma once
// A block of content on a subtle plate: the content padded by `padding` on every edge,
// stretched to the full width offered (content leading-aligned), on a rounded rectangle of radius
// 12 filled with the subtle fill and bordered inside with a 1-point hairline.
//
//     auto* card = new Card(16, parent);
//     auto* column = new QVBoxLayout(card);   // the card's margins are the padding

#include <QWidget>

namespace lark::ui {

class Card : public QWidget {
public:
    explicit Card(double padding, QWidget* parent = nullptr);

    double padding() const { return padding_; }
    static constexpr double radius = 12;

    // A layout set on the card gets the padding as its margins.
    bool event(QEvent* event) override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double padding_;
};

}  // namespace lark::ui
