#pragma once
// The recording capsule: the root view of the overlay panel. It shows what the dictation does in
// one small floating shape — at the bottom of the screen a glass capsule, under a camera housing
// a black island growing out of it — holding one row at a time: the copy offer, a hint,
// listening (a pulsing red dot, the level meter, the status text, an "esc" key cap, and the live
// text below while it cannot be typed into the field), polishing, or "Inserted".
//
// It draws only from the application model's observable state and the panel's placement; its one
// action is the Copy button. Rows change through the morph of CapsuleMorph; the capsule grows in
// and out with the placement's `expanded`. While a result is offered for copying it reports its
// frame on the screen to the panel, so that a click outside can close the offer.

#include <QPainterPath>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "app/AppModel.hpp"
#include "ui/Animator.hpp"
#include "ui/CapsuleMode.hpp"
#include "ui/CapsuleMorph.hpp"
#include "ui/LiveTranscript.hpp"
#include "ui/OverlayPlacement.hpp"

namespace lark::ui {

class OverlayPanel;

// The elements of one row, laid out at their natural size (origin at the row's top left).
struct CapsuleRow {
    CapsuleMode mode;
    QSizeF size;
    // listening
    QRectF dot, waveform, status, keyCap;
    QString statusText;
    // polishing, inserted, hint: a symbol and a text
    QRectF symbol, label;
    std::string symbolName;
    double symbolSize = 13;
    QString labelText;
    // listening (live text) and the copy offer
    std::optional<LiveTranscript> transcript;
    QRectF transcriptFrame;
    QRectF copyButton;
    // the row as one accessible element
    QString accessibleLabel;
};

class RecordingOverlay final : public QWidget {
public:
    static constexpr double capsuleRadius = 22;
    static constexpr double bottomPadding = 16;

    RecordingOverlay(AppModel& model, OverlayPlacement& placement, OverlayPanel& panel,
                     QWidget* parent);
    ~RecordingOverlay() override;

    // The mode the model asks for now.
    CapsuleMode mode() const { return capsuleMode(model_); }
    // A mode's row for the model's current state, at its natural size.
    CapsuleRow row(const CapsuleMode& mode) const;
    int liveLineLimit() const;

    const CapsuleMorph& morph() const { return morph_; }
    // Where the shape is drawn now, in this view's coordinates (after the show and hide motion).
    QPainterPath visibleShape() const;
    // The capsule's (or the island's) frame at full size, in this view's coordinates.
    QRectF shapeFrame() const;
    // The Copy button in this view's coordinates; empty unless a copy offer row is drawn.
    QRectF copyButtonFrame() const;
    bool copyHovering() const { return copyHovering_; }
    // A left press at `point` of this view: on the Copy button it copies the offered text.
    // Returns whether it hit the button.
    bool clickAt(QPointF point);
    // The row drawn now, with the heights of the level meter's bars as drawn.
    const CapsuleMode& shownMode() const { return morph_.shownMode(); }
    std::array<double, 7> waveformHeights() const;
    bool dotPulsing() const;
    bool polishingPulsing() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void refresh();
    void remeasure();
    void syncFromMorph();
    void describe();
    void expandedChanged(bool expanded);
    void updateEffects();
    void shapeChanged();
    void setCopyHovering(bool hovering);
    bool reduceMotion() const;
    bool meterAnimated() const;
    bool island() const { return placement_.anchor->isNotch(); }

    void paintCapsule(QPainter& p);
    void paintIsland(QPainter& p);
    void paintRowArea(QPainter& p, const QRectF& area);
    void paintRow(QPainter& p, const CapsuleRow& row, QPointF origin);
    // The capsule's transform while it grows in and out (scale about its bottom centre, offset).
    QTransform capsuleTransform() const;
    double shownOpacity() const;

    AppModel& model_;
    OverlayPlacement& placement_;
    OverlayPanel& panel_;
    Animator animator_;
    CapsuleMorph morph_;
    CapsuleMode lastMode_;
    std::array<std::optional<QSizeF>, 5> measured_;

    Animated<double> expand_;       // 0 collapsed, 1 expanded
    Animated<double> rowOpacity_;
    Animated<QSizeF> shownSize_;
    Animated<QSizeF> contentSize_;
    Animated<double> contentVisible_;
    Animated<double> level_;
    Pulse dotPulse_;
    Pulse polishingPulse_;
    bool copyHovering_ = false;
    std::vector<runtime::Connection> watches_;
};

}  // namespace lark::ui
