/*
 * Draws the state of a dictation as a capsule at the bottom of the screen or as an island below a
 * camera housing. Changes in the model or the placement lead to refresh, which measures the rows
 * and hands a new mode to morph_. morph_ decides which row is shown and at what size, and
 * syncFromMorph carries its decisions into animated values, whose steps repaint or reshape the
 * window. The same row function serves measuring, painting, hit testing and the accessible text,
 * so these agree. What is drawn follows the mode morph_ shows, which need not be the model's
 * current one.
 */
#include "ui/RecordingOverlay.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>

#include "ui/A11yPrefs.hpp"
#include "ui/GlassPanel.hpp"
#include "ui/KeyCap.hpp"
#include "ui/Icons.hpp"
#include "ui/IslandShape.hpp"
#include "ui/OverlayPanel.hpp"
#include "ui/Shapes.hpp"
#include "ui/Text.hpp"
#include "ui/Theme.hpp"
#include "ui/Waveform.hpp"

namespace lark::ui {

namespace {

using Case = CapsuleMode::Case;
using Phase = CapturePhase::Case;

constexpr double rowHeight = 44;
// Red, green and the polishing tint, as the rows use them.
const QColor polishingTint = QColor::fromRgbF(176 / 255.0, 166 / 255.0, 240 / 255.0, 1);

// Compares with the target, not the present value, so repeated calls with the same goal leave a
// running animation alone. A motion of kind none jumps to the target at once.
template <class T>
void follow(Animated<T>& value, T target, const Motion& motion) {
    if (value.target() == target) return;
    if (motion.kind() != Curve::Kind::none) {
        value.animate(target, motion);
    } else {
        value.set(target);
    }
}

QFont semibold(double size) { return Theme::font(size, Weight::semibold); }

double textWidth(const QString& text, const QFont& font) {
    return std::ceil(QFontMetricsF(font).horizontalAdvance(text));
}

// The key the listening row shows; the key cap gives it its Linux name.
const QString escapeKey = QStringLiteral("esc");

}  // namespace

// expand_ starts at 0, so a capsule draws nothing before it is first expanded. Values that alter
// the outline call shapeChanged at each step, because the window's region has to follow them; the
// others only repaint.
RecordingOverlay::RecordingOverlay(AppModel& model, OverlayPlacement& placement,
                                   OverlayPanel& panel, QWidget* parent)
    : QWidget(parent),
      model_(model),
      placement_(placement),
      panel_(panel),
      animator_(model.runtime()),
      morph_(model.runtime().main, model.runtime().clock, placement,
             [] { return A11yPrefs::shared().reduceMotion.get(); }, capsuleMode(model)),
      lastMode_(capsuleMode(model)),
      expand_(animator_, 0.0, [this] { shapeChanged(); }),
      rowOpacity_(animator_, 1.0, [this] { update(); }),
      shownSize_(animator_, QSizeF(220, 44), [this] { shapeChanged(); }),
      contentSize_(animator_, QSizeF(220, 44), [this] { shapeChanged(); }),
      contentVisible_(animator_, 0.0, [this] { update(); }),
      level_(animator_, 0.0, [this] { update(); }),
      dotPulse_(animator_, 1.0, 0.35, [this] { update(); }),
      polishingPulse_(animator_, 1.2, 0.4, [this] { update(); }) {
    setObjectName("recordingOverlay");
    // Without tracking, moves would arrive only while a button is held and the Copy button could
    // not react to hovering.
    setMouseTracking(true);
    setAttribute(Qt::WA_TranslucentBackground);

    watches_.push_back(morph_.changed.connect([this] { syncFromMorph(); }));
    // The level changes with every capture buffer: it moves the meter and nothing else.
    watches_.push_back(model_.level.observe([this](float) {
        updateEffects();
        update();
    }));
    watch(watches_, [this] { refresh(); }, model_.phase, model_.isPreparingSpeech,
          model_.isSmoothing, model_.livePreview, model_.overlayHint, model_.dictationInserted,
          model_.pendingCopyText, model_.pendingCopyConfirmed);
    // Both values decide how many lines a transcript may have, so a change of either can alter the
    // measured sizes; the anchor also decides the palette.
    watch(watches_, [this] { refresh(); }, placement_.anchor, placement_.maxHeight);
    watches_.push_back(placement_.expanded.observe([this](bool e) { expandedChanged(e); }));
    watches_.push_back(
        A11yPrefs::shared().reduceTransparency.observe([this](bool) { shapeChanged(); }));
    watches_.push_back(A11yPrefs::shared().reduceMotion.observe([this](bool) { refresh(); }));
    // The observers act on later changes; this call brings in the state that already exists.
    refresh();
}

RecordingOverlay::~RecordingOverlay() = default;

bool RecordingOverlay::reduceMotion() const { return A11yPrefs::shared().reduceMotion.get(); }

int RecordingOverlay::liveLineLimit() const {
    // The qualifier is needed, as the member of the same name hides the free function.
    return ui::liveLineLimit(placement_.anchor.get(), placement_.maxHeight.get());
}

// --- rows ------------------------------------------------------------------------------------------

CapsuleRow RecordingOverlay::row(const CapsuleMode& mode) const {
    // All rectangles are relative to the row's own top left corner; paintRow and copyButtonFrame
    // shift them to where the row lies. The row is built anew from the model's current texts at
    // each call, so nothing has to be invalidated when a text changes.
    CapsuleRow r;
    r.mode = mode;
    const QFont font13 = semibold(13);
    // Rows made of a symbol and a label share this arithmetic. Size 13, padding 14 and a label of
    // 60 put the symbol at (14, 15.5) and the label at x = 35, in a row 109 wide.
    auto symbolRow = [&](std::string symbol, double size, QString label, double padding) {
        r.symbolName = std::move(symbol);
        r.symbolSize = size;
        r.labelText = std::move(label);
        const double labelWidth = textWidth(r.labelText, font13);
        r.symbol = QRectF(padding, (rowHeight - size) / 2, size, size);
        r.label = QRectF(padding + size + 8, 0, labelWidth, rowHeight);
        r.size = QSizeF(padding + size + 8 + labelWidth + padding, rowHeight);
        r.accessibleLabel = r.labelText;
    };

    switch (mode.kind()) {
    case Case::listening: {
        r.statusText = statusText(model_);
        const QSizeF cap = KeyCap::sizeFor(escapeKey);
        const double statusWidth = textWidth(r.statusText, font13);
        // Dot, waveform, status and key cap with gaps of 10 between them. A status of 70 and a cap
        // of 30 make 190, and the row 226 with its side padding of 18.
        const double stackWidth = 8 + 10 + 52 + 10 + statusWidth + 10 + cap.width();
        double contentWidth = stackWidth;
        double height = rowHeight;
        const QString preview = QString::fromStdString(model_.livePreview.get());
        if (!preview.isEmpty()) {
            r.transcript = LiveTranscript{preview, 400, liveLineLimit(), false};
            const QSizeF t = r.transcript->size();
            // The wider of the two lines sets the width and the other is centred under or over it.
            // With the stack of 190 and a transcript of 300, the row is 336 wide and the dot
            // starts at 18 + 55 = 73.
            contentWidth = std::max(contentWidth, t.width());
            r.transcriptFrame = QRectF(0, rowHeight + 4, t.width(), t.height());
            // The transcript adds 4 above and 10 below itself: one 40 high makes the row 98 high.
            height = rowHeight + 4 + t.height() + 10;
        }
        r.size = QSizeF(18 + contentWidth + 18, height);
        double x = 18 + (contentWidth - stackWidth) / 2;
        r.dot = QRectF(x, (rowHeight - 8) / 2, 8, 8);
        x += 8 + 10;
        r.waveform = QRectF(x, (rowHeight - 22) / 2, 52, 22);
        x += 52 + 10;
        r.status = QRectF(x, 0, statusWidth, rowHeight);
        x += statusWidth + 10;
        r.keyCap = QRectF(QPointF(x, (rowHeight - cap.height()) / 2), cap);
        // Moved only now because the content width was not final when the frame was made. A
        // transcript of 120 under a stack of 190 goes to 18 + 35 = 53.
        if (r.transcript) r.transcriptFrame.moveLeft(18 + (contentWidth - r.transcriptFrame.width()) / 2);
        r.accessibleLabel = preview.isEmpty() ? r.statusText : r.statusText + ", " + preview;
        break;
    }
    case Case::polishing: {
        const bool smoothing = model_.isSmoothing.get();
        symbolRow(smoothing ? "sparkles" : "waveform", smoothing ? 14 : 13, polishingLabel(model_), 14);
        break;
    }
    case Case::inserted:
        symbolRow("checkmark", 12, localized("Inserted", "Eingefügt"), 14);
        break;
    case Case::hint:
        symbolRow("selection.pin.in.out", 13, QString::fromStdString(mode.text()), 14);
        break;
    case Case::pendingCopy: {
        r.transcript = LiveTranscript{QString::fromStdString(mode.text()), 400, liveLineLimit(), true};
        const QSizeF t = r.transcript->size();
        // The row must hold the button of 28 even beside a single short line. A transcript 20 high
        // keeps the row at 44; one 60 high makes it 76, with the button at y = 24.
        const double inner = std::max(t.height(), 28.0);
        const double height = std::max(rowHeight, inner + 16);
        r.size = QSizeF(14 + t.width() + 8 + 28 + 14, height);
        r.transcriptFrame = QRectF(14, (height - t.height()) / 2, t.width(), t.height());
        r.copyButton = QRectF(14 + t.width() + 8, (height - 28) / 2, 28, 28);
        r.accessibleLabel = QString::fromStdString(mode.text());
        break;
    }
    }
    return r;
}

// The hidden measuring layer: every row at its natural size for the model's current texts.
void RecordingOverlay::remeasure() {
    // These three are measured even while another row is shown, so that morph_ already has a size
    // when their mode comes. The other two exist only with a text.
    std::vector<CapsuleMode> rows{CapsuleMode::listening(), CapsuleMode::polishing(),
                                  CapsuleMode::inserted()};
    if (const auto& text = model_.pendingCopyText.get()) rows.push_back(CapsuleMode::pendingCopy(*text));
    if (const auto& text = model_.overlayHint.get()) rows.push_back(CapsuleMode::hint(*text));
    for (const CapsuleMode& m : rows) {
        const QSizeF size = row(m).size;
        // One slot for each kind, indexed by its enum value. An unchanged size is not reported
        // again, so the frequent calls from refresh do not disturb morph_.
        auto& stored = measured_[static_cast<std::size_t>(m.kind())];
        if (stored && *stored == size) continue;
        stored = size;
        morph_.measuredSizeChanged(m.kind(), size);
    }
}

void RecordingOverlay::refresh() {
    // The island is filled black whatever the desktop theme is, so its texts need the dark
    // palette. An empty palette goes back to the inherited colours.
    setPalette(island() ? Theme::darkPalette() : QPalette());
    // Measured before the morph below, so that morph_ has the new mode's size when it is told to
    // change.
    remeasure();
    const CapsuleMode current = mode();
    // lastMode_ is the mode last handed to morph_, so a refresh caused by a text or a placement
    // change does not start the same morph twice.
    if (!(current == lastMode_)) {
        lastMode_ = current;
        morph_.morph(current);
    }
    updateEffects();
    describe();
    // Called even when no animated value moved: a new anchor or height limit alone can change the
    // outline.
    shapeChanged();
}

// The drawn row as one accessible element.
void RecordingOverlay::describe() {
    // Describes the row that is drawn, so a screen reader does not run ahead of the picture during
    // a morph.
    setAccessibleName(row(morph_.shownMode()).accessibleLabel);
    setAccessibleDescription(morph_.shownMode().is(Case::pendingCopy)
                                 ? localized("Press Escape or click outside to close.",
                                             "Esc oder ein Klick außerhalb schließt.")
                                 : QString());
}

// Copies the targets of morph_ into the animated values, each with the motion that belongs to it.
// follow makes this cheap to repeat: a notification about one value leaves the animations of the
// others running.
void RecordingOverlay::syncFromMorph() {
    describe();
    follow(rowOpacity_, morph_.rowOpacity(), morph_.rowOpacityMotion());
    follow(shownSize_, morph_.shownSize(), morph_.sizeMotion());
    follow(contentSize_, morph_.contentSize(), morph_.sizeMotion());
    follow(contentVisible_, morph_.contentVisible() ? 1.0 : 0.0, morph_.contentVisibleMotion());
    // The shown mode may have changed, and with it which pulses and whether the meter should run.
    updateEffects();
    update();
}

void RecordingOverlay::expandedChanged(bool expanded) {
    // Relies on expandMotion being set before expanded changes, as setExpanded does; otherwise the
    // previous motion would be used here.
    follow(expand_, expanded ? 1.0 : 0.0, placement_.expandMotion);
    morph_.expandedChanged(expanded);
    morph_.fadeIslandContent(expanded);
}

// The symbol effects and the level meter, by what is shown and Reduce Motion.
void RecordingOverlay::updateEffects() {
    // This runs for every level value and every refresh, so it must be harmless to repeat: the
    // running checks keep a pulse from starting over at each call.
    const bool reduce = reduceMotion();
    const bool listening = morph_.shownMode().is(Case::listening);
    const bool polishing = morph_.shownMode().is(Case::polishing);
    const bool meterMoves = meterAnimated();
    if (listening && !reduce) {
        if (!dotPulse_.running()) dotPulse_.start();
    } else if (dotPulse_.running()) {
        dotPulse_.stop();
    }
    // The polishing symbol pulses during smoothing alone; in the same row without smoothing it
    // stays still.
    if (polishing && model_.isSmoothing.get() && !reduce) {
        if (!polishingPulse_.running()) polishingPulse_.start();
    } else if (polishingPulse_.running()) {
        polishingPulse_.stop();
    }
    const double level = meterMoves ? model_.level.get() : 0.0;
    if (meterMoves) {
        // A short spring evens out the steps between capture buffers; an unchanged target does not
        // restart it.
        if (level_.target() != level) level_.animate(level, Curve::spring(0.12, 1.0));
    } else {
        // Set without animation, so the bars do not keep sinking after recording has ended or
        // while Reduce Motion is on.
        level_.set(0.0);
    }
}

bool RecordingOverlay::dotPulsing() const { return dotPulse_.running(); }
bool RecordingOverlay::polishingPulsing() const { return polishingPulse_.running(); }

// Narrower than the condition for the dot's pulse: the listening row can be shown in a phase that
// is neither recording nor hands-free, and the meter then rests.
bool RecordingOverlay::meterAnimated() const {
    const auto& phase = model_.phase.get();
    return morph_.shownMode().is(Case::listening) && !reduceMotion() &&
           (phase.is(Phase::recording) || phase.is(Phase::handsFree));
}

std::array<double, 7> RecordingOverlay::waveformHeights() const {
    // Built from the same two values as in paintRow, so these are the heights on screen at this
    // moment.
    return Waveform{level_.value(), meterAnimated()}.barHeights();
}

// --- geometry --------------------------------------------------------------------------------------

double RecordingOverlay::shownOpacity() const { return std::clamp(expand_.value(), 0.0, 1.0); }

// The frame in widget coordinates before capsuleTransform. The island is fixed to the top edge and
// grows downwards; the capsule keeps its distance from the bottom edge and grows upwards. Both are
// centred, so a size of 220 in a widget 680 wide starts at x = 230.
QRectF RecordingOverlay::shapeFrame() const {
    if (island()) {
        const auto& anchor = placement_.anchor.get();
        // With Reduce Motion the island does not grow out of the housing, so its open size applies
        // at once.
        const bool open = reduceMotion() || placement_.expanded.get();
        const QSizeF size = islandGeometry(contentSize_.value(), anchor.width, anchor.band, open).size;
        return QRectF((width() - size.width()) / 2, 0, size.width(), size.height());
    }
    const QSizeF size = shownSize_.value();
    return QRectF((width() - size.width()) / 2, height() - bottomPadding - size.height(),
                  size.width(), size.height());
}

// Raises and enlarges the capsule about the middle of its bottom edge as it appears. At e = 0 it
// is 94 percent of its size and 8 lower, at 0.5 97 percent and 4 lower, at 1 unchanged. e is not
// clamped, so an overshooting spring shows here: 1.1 gives a scale of 1.006.
QTransform RecordingOverlay::capsuleTransform() const {
    if (reduceMotion()) return {};
    const double e = expand_.value();
    const QRectF frame = shapeFrame();
    const QPointF anchor(frame.center().x(), frame.bottom());
    const double scale = 0.94 + 0.06 * e;
    QTransform t;
    // QTransform applies the last call first: the bottom middle is moved to the origin, scaled
    // there, then moved back with the offset. In another order the scaling would shift the capsule
    // sideways.
    t.translate(anchor.x(), anchor.y() + 8 * (1 - e));
    t.scale(scale, scale);
    t.translate(-anchor.x(), -anchor.y());
    return t;
}

QPainterPath RecordingOverlay::visibleShape() const {
    if (island()) {
        // Between the housing and the open island as the show and hide motion goes.
        const auto& anchor = placement_.anchor.get();
        // The limit of 1.2 lets a spring overshoot a little, while 0 keeps the shape from
        // shrinking below the housing. Between widths of 200 and 400, e = 0.5 gives 300 and 1.2
        // gives 440.
        const double e = reduceMotion() ? 1.0 : std::clamp(expand_.value(), 0.0, 1.2);
        const IslandGeometry open = islandGeometry(contentSize_.value(), anchor.width, anchor.band, true);
        const IslandGeometry closed = islandGeometry({}, anchor.width, anchor.band, false);
        auto mix = [e](double a, double b) { return a + (b - a) * e; };
        const QSizeF size(mix(closed.size.width(), open.size.width()),
                          mix(closed.size.height(), open.size.height()));
        const IslandShape shape{mix(closed.radii.top, open.radii.top),
                                mix(closed.radii.bottom, open.radii.bottom)};
        return shape.path(QRectF((width() - size.width()) / 2, 0, size.width(), size.height()));
    }
    // The same threshold as in paintCapsule, so the window has no outline while nothing is drawn.
    if (shownOpacity() < 0.01) return {};
    return capsuleTransform().map(Shapes::rounded(shapeFrame(), capsuleRadius));
}

// Empty unless the row with the button is shown, which callers use as the test for its presence.
// The origin repeats the centring done in paintRowArea and the two must stay equal, or clicks
// would miss the drawn button. With a band of 32 and area and row both 76 high, the island's row
// starts at y = 32.
QRectF RecordingOverlay::copyButtonFrame() const {
    if (!morph_.shownMode().is(Case::pendingCopy)) return {};
    const CapsuleRow r = row(morph_.shownMode());
    const QRectF frame = shapeFrame();
    const QSizeF area = shownSize_.value();
    QPointF origin(frame.center().x() - r.size.width() / 2,
                   island() ? placement_.anchor->band + (area.height() - r.size.height()) / 2
                            : frame.center().y() - r.size.height() / 2);
    return r.copyButton.translated(origin);
}

void RecordingOverlay::shapeChanged() {
    update();
    // There may be no window yet; the repaint above is then enough.
    if (OverlayPanelWindow* window = panel_.panel()) {
        // paintCapsule reads this flag back from the window to choose between a solid outline and
        // a shadow.
        window->setShapeFallback(!panel_.desktop().compositing());
        // The curved path becomes a polygon in whole pixels, since a region cannot hold fractions.
        // An empty path gives an empty region.
        window->setVisibleShape(QRegion(visibleShape().toFillPolygon().toPolygon()));
    }
    // While a text waits to be copied, the panel is given the capsule's frame in global
    // coordinates at every change, as the frame moves during a size animation.
    if (model_.pendingCopyText.get() && isVisible()) {
        const QRectF frame = shapeFrame();
        panel_.updateCapsuleFrame(QRectF(mapToGlobal(frame.topLeft()), frame.size()));
    }
}

// --- painting --------------------------------------------------------------------------------------

void RecordingOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    if (island()) {
        paintIsland(p);
    } else {
        paintCapsule(p);
    }
}

void RecordingOverlay::paintCapsule(QPainter& p) {
    const double opacity = shownOpacity();
    if (opacity < 0.01) return;
    const QRectF frame = shapeFrame();
    p.save();
    // Combined with the painter's present transform instead of replacing it.
    p.setTransform(capsuleTransform(), true);
    p.setOpacity(opacity);
    const QPainterPath shape = Shapes::rounded(frame, capsuleRadius);
    if (panel_.panel() && panel_.panel()->shapeFallback()) {
        // Cut to the outline without a compositing manager: no shadow can show, and the edge's
        // half-covered pixels would come out dark, so the outline is filled solid to its border.
        p.save();
        p.setRenderHint(QPainter::Antialiasing, false);
        const QColor solid = Theme::windowBackground(this);
        p.fillPath(shape, solid);
        p.strokePath(shape, QPen(solid, 2));
        p.restore();
    } else {
        // Drawn before the glass, to lie beneath it, and before the clip below, which would cut it
        // off.
        Shapes::shadow(p, shape, QColor::fromRgbF(0, 0, 0, 0.18f), 12, QPointF(0, 4));
    }
    GlassPanel::paint(p, frame, capsuleRadius, A11yPrefs::shared().reduceTransparency.get(), this);
    // Keeps a row that is larger than the capsule, as happens during a size change, inside the
    // rounded corners.
    p.setClipPath(shape, Qt::IntersectClip);
    paintRowArea(p, frame);
    p.restore();
}

void RecordingOverlay::paintIsland(QPainter& p) {
    const QPainterPath shape = visibleShape();
    const QRectF bounds = shape.boundingRect();
    // Clamped to 1 although the outline may go to 1.2, so the shadow does not grow darker than
    // intended when the spring overshoots.
    const double e = std::clamp(expand_.value(), 0.0, 1.0);
    p.save();
    // Opacity, blur and offset grow together: at e = 0.5 they are 0.16, 8 and 4. A closed island
    // throws no visible shadow.
    if (placement_.expanded.get() || e > 0.01) {
        Shapes::shadow(p, shape, QColor::fromRgbF(0, 0, 0, static_cast<float>(0.32 * e)), 16 * e,
                       QPointF(0, 8 * e));
    }
    p.fillPath(shape, Qt::black);
    // Set after the shadow, which lies outside the shape and would vanish under this clip.
    p.setClipPath(shape);
    const double band = placement_.anchor->band;
    const QSizeF area = shownSize_.value();
    // The content fades on its own value, apart from the growth of the black shape, which stays
    // opaque.
    p.setOpacity(std::clamp(contentVisible_.value(), 0.0, 1.0));
    // The row area begins below the band, because the housing covers the strip above it.
    paintRowArea(p, QRectF(bounds.center().x() - area.width() / 2, band, area.width(), area.height()));
    p.restore();
}

// The row of the shown mode at its natural size, centred in `area` and cut at its edges.
void RecordingOverlay::paintRowArea(QPainter& p, const QRectF& area) {
    const CapsuleRow r = row(morph_.shownMode());
    p.save();
    p.setClipRect(area, Qt::IntersectClip);
    // Multiplied, so the fade of a row change works on top of the opacity the capsule or the
    // island has already set.
    p.setOpacity(p.opacity() * std::clamp(rowOpacity_.value(), 0.0, 1.0));
    // Rows are not scaled to the area. While the size animates, the row stays centred and the clip
    // uncovers more or less of it.
    paintRow(p, r, QPointF(area.center().x() - r.size.width() / 2,
                           area.center().y() - r.size.height() / 2));
    p.restore();
}

void RecordingOverlay::paintRow(QPainter& p, const CapsuleRow& r, QPointF origin) {
    const QColor primary = Theme::primary(this);
    const QColor secondary = Theme::secondary(this);
    // Moves a rectangle from the row's own coordinates to where the row is painted.
    auto at = [&](const QRectF& rect) { return rect.translated(origin); };
    p.setFont(semibold(13));

    switch (r.mode.kind()) {
    case Case::listening: {
        p.save();
        // Held between save and restore, so the pulse fades the dot and not the waveform and text
        // that follow.
        p.setOpacity(p.opacity() * dotPulse_.value());
        Icons::paint(p, at(r.dot), "circle.fill", Theme::standard(StandardColor::red, this));
        p.restore();
        Waveform{level_.value(), meterAnimated()}.paint(p, at(r.waveform), primary);
        p.setPen(primary);
        p.drawText(at(r.status), Qt::AlignVCenter | Qt::AlignLeft, r.statusText);
        KeyCap::paint(p, at(r.keyCap), escapeKey, Theme::isDark(this));
        if (r.transcript) r.transcript->paint(p, at(r.transcriptFrame), secondary);
        break;
    }
    case Case::polishing: {
        const bool smoothing = model_.isSmoothing.get();
        // The symbol and its label share one colour; the pulse applies to the symbol alone, so the
        // text stays readable.
        const QColor color = smoothing ? polishingTint : primary;
        p.save();
        p.setOpacity(p.opacity() * polishingPulse_.value());
        Icons::paint(p, at(r.symbol), r.symbolName, color);
        p.restore();
        p.setPen(color);
        p.drawText(at(r.label), Qt::AlignVCenter | Qt::AlignLeft, r.labelText);
        break;
    }
    case Case::inserted:
        Icons::paint(p, at(r.symbol), r.symbolName, Theme::standard(StandardColor::green, this));
        p.setPen(primary);
        p.drawText(at(r.label), Qt::AlignVCenter | Qt::AlignLeft, r.labelText);
        break;
    case Case::hint:
        Icons::paint(p, at(r.symbol), r.symbolName, primary);
        p.setPen(primary);
        p.drawText(at(r.label), Qt::AlignVCenter | Qt::AlignLeft, r.labelText);
        break;
    case Case::pendingCopy: {
        // Used without a check, as row fills in the transcript whenever it builds this kind of
        // row.
        r.transcript->paint(p, at(r.transcriptFrame), primary);
        const QRectF button = at(r.copyButton);
        const bool confirmed = model_.pendingCopyConfirmed.get();
        p.setPen(Qt::NoPen);
        // The disc is a faint layer of the base colour, stronger under the pointer, so it suits
        // light and dark backgrounds.
        p.setBrush(Theme::withOpacity(Theme::base(this), copyHovering_ ? 0.14 : 0.08));
        p.drawEllipse(button);
        const double symbol = 13;
        // The symbol of 13 sits in the middle of the button of 28, with 7.5 free on each side.
        const QRectF box(button.center().x() - symbol / 2, button.center().y() - symbol / 2, symbol, symbol);
        Icons::paint(p, box, confirmed ? "checkmark" : "doc.on.doc",
                     confirmed ? Theme::standard(StandardColor::green, this) : primary);
        break;
    }
    }
}

// --- the Copy button -------------------------------------------------------------------------------

void RecordingOverlay::setCopyHovering(bool hovering) {
    // Moves arrive in quick succession, so the cursor and the picture are touched only when the
    // state changes.
    if (copyHovering_ == hovering) return;
    copyHovering_ = hovering;
    setCursor(hovering ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void RecordingOverlay::mouseMoveEvent(QMouseEvent* event) {
    const QRectF button = copyButtonFrame();
    QPainterPath circle;
    circle.addEllipse(button);
    // The button is round, so the test is too: the point (2, 2) of its box is about 17 from the
    // centre, beyond the radius of 14, and does not count. The frame is empty for the other rows,
    // which also ends a hover left over from this one.
    setCopyHovering(!button.isEmpty() && circle.contains(event->position()));
    QWidget::mouseMoveEvent(event);
}

void RecordingOverlay::leaveEvent(QEvent* event) {
    // No more moves come once the pointer has left, so the hover state has to be ended here.
    setCopyHovering(false);
    QWidget::leaveEvent(event);
}

// Returns true when the click was used for copying. On false the press handler ignores the event
// and passes it on to the parent.
bool RecordingOverlay::clickAt(QPointF point) {
    const QRectF button = copyButtonFrame();
    QPainterPath circle;
    circle.addEllipse(button);
    if (button.isEmpty() || !circle.contains(point)) return false;
    model_.copyPendingText();
    return true;
}

void RecordingOverlay::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && clickAt(event->position())) {
        event->accept();
        return;
    }
    event->ignore();  // the panel decides what a click elsewhere means
}

bool RecordingOverlay::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QRectF button = copyButtonFrame();
        // The whole square box counts here, unlike for hovering and clicking.
        if (!button.isEmpty() && button.contains(help->pos())) {
            QToolTip::showText(help->globalPos(), model_.pendingCopyConfirmed.get()
                                                      ? localized("Copied", "Kopiert")
                                                      : localized("Copy", "Kopieren"),
                               this);
        } else {
            // Takes away a tip that is still open from the button when the pointer rests
            // elsewhere.
            QToolTip::hideText();
        }
        // Reported as handled in both cases, so QWidget's own tooltip handling does not run as
        // well.
        return true;
    }
    return QWidget::event(event);
}

}  // namespace lark::ui
