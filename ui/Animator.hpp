#pragma once
// Animation for the views: curves (springs with a response and a damping fraction, ease-in,
// ease-out, ease-in-out and linear, each with an optional delay), values that move along them,
// and a repeating pulse for symbol effects.
//
// All of it runs on the runtime's clock and main executor: in the application on Qt's loop, in
// tests on the TestLoop's virtual clock, where loop.advance(0.3s) moves every animation by exactly
// that much. Frames come every 1/60 s while something moves and stop when everything is settled.
//
// Reduce Motion (A11yPrefs): every animate() then becomes a single ease-out of 0.12 s without
// delay, and a Pulse stays still at full value.
//
//     Animator animator(model.runtime());
//     Animated<double> opacity(animator, 0.0, [this] { update(); });
//     opacity.animate(1.0, Curve::spring(0.5, 0.88));          // the overlay spring
//     opacity.animate(0.0, Curve::easeOut(0.14));
//     size.animate(QSizeF(300, 44), Curve::spring(0.4, 0.86).delayed(0.12));
//     opacity.set(1.0);                                         // at once, no animation

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/Runtime.hpp"

namespace lark::ui {

class A11yPrefs;

class Curve {
public:
    enum class Kind { none, linear, easeIn, easeOut, easeInOut, spring };

    static Curve none();  // the change takes effect at once
    static Curve linear(double seconds);
    static Curve easeIn(double seconds);     // cubic (0.42, 0, 1, 1)
    static Curve easeOut(double seconds);    // cubic (0, 0, 0.58, 1)
    static Curve easeInOut(double seconds);  // cubic (0.42, 0, 0.58, 1)
    // A spring of unit mass: stiffness (2π / response)², damping 4π · dampingFraction / response.
    static Curve spring(double response, double dampingFraction);
    // The same curve, starting `seconds` later.
    Curve delayed(double seconds) const;

    Kind kind() const { return kind_; }
    double duration() const { return duration_; }  // the ease curves
    double response() const { return response_; }
    double dampingFraction() const { return damping_; }
    double delay() const { return delay_; }

    // Ease curves: the fraction of the way covered `t` seconds after the delay (0 to 1).
    double progress(double t) const;

    friend bool operator==(const Curve&, const Curve&) = default;

private:
    Kind kind_ = Kind::none;
    double duration_ = 0;
    double response_ = 0;
    double damping_ = 1;
    double delay_ = 0;
};

// The closed-form motion of a spring towards 0 from displacement x0 with velocity v0.
struct SpringMotion {
    double response;
    double dampingFraction;

    double displacement(double x0, double v0, double t) const;
    double velocity(double x0, double v0, double t) const;
    // When the motion stays within a thousandth of its scale (max(|x0|, |v0| / ω)) for good.
    double settleTime(double x0, double v0) const;
};

class AnimatedChannel;

class Animator {
public:
    explicit Animator(runtime::Runtime runtime);
    Animator(runtime::Runtime runtime, const A11yPrefs& prefs);
    ~Animator();
    Animator(const Animator&) = delete;
    Animator& operator=(const Animator&) = delete;

    static constexpr double frameInterval = 1.0 / 60.0;

    bool reduceMotion() const;
    // The curve an animation really runs with: under Reduce Motion every curve but none becomes
    // an ease-out of 0.12 s without delay.
    Curve motion(const Curve& curve) const;

    // Seconds on the runtime's clock since the animator was made.
    double now() const;
    // How many values and pulses are moving.
    std::size_t running() const { return active_.size(); }

private:
    friend class AnimatedChannel;
    void start(AnimatedChannel* channel);
    void stop(AnimatedChannel* channel);
    void scheduleFrame();
    void frame();

    runtime::Runtime runtime_;
    const A11yPrefs& prefs_;
    runtime::TimePoint origin_;
    std::vector<AnimatedChannel*> active_;
    std::uint64_t timer_ = 0;
    bool frameScheduled_ = false;
    std::shared_ptr<Animator*> self_;
};

// Up to four numbers moving together along one curve (the value types below are built on it).
class AnimatedChannel {
public:
    static constexpr std::size_t maxComponents = 4;
    using Components = std::array<double, maxComponents>;

    AnimatedChannel(Animator& animator, std::size_t count, Components initial,
                    std::function<void()> changed);
    ~AnimatedChannel();
    AnimatedChannel(const AnimatedChannel&) = delete;
    AnimatedChannel& operator=(const AnimatedChannel&) = delete;

    const Components& current() const { return current_; }
    const Components& target() const { return target_; }
    bool animating() const { return animating_; }
    // The curve of the running animation (after Reduce Motion), none when still.
    const Curve& curve() const { return curve_; }

    void set(const Components& value);
    void animate(const Components& to, const Curve& curve);

    // A repeating motion instead of a curve: the value follows fn(seconds since start) until set()
    // or animate() replaces it.
    void repeat(std::function<Components(double)> fn);

private:
    friend class Animator;
    void advanceTo(double now);  // returns through animating_ whether it still moves
    void notify();

    Animator& animator_;
    std::size_t count_;
    Components current_{};
    Components from_{};
    Components velocity_{};
    Components target_{};
    Curve curve_ = Curve::none();
    double start_ = 0;  // animator time the curve (its delay included) began
    double end_ = 0;    // animator time it is settled
    bool animating_ = false;
    std::function<Components(double)> repeat_;
    std::function<void()> changed_;
};

// How a value type splits into the numbers that animate.
template <class T>
struct Animatable;

template <>
struct Animatable<double> {
    static constexpr std::size_t count = 1;
    static AnimatedChannel::Components split(double v) { return {v, 0, 0, 0}; }
    static double join(const AnimatedChannel::Components& c) { return c[0]; }
};
template <>
struct Animatable<QPointF> {
    static constexpr std::size_t count = 2;
    static AnimatedChannel::Components split(QPointF v) { return {v.x(), v.y(), 0, 0}; }
    static QPointF join(const AnimatedChannel::Components& c) { return {c[0], c[1]}; }
};
template <>
struct Animatable<QSizeF> {
    static constexpr std::size_t count = 2;
    static AnimatedChannel::Components split(QSizeF v) { return {v.width(), v.height(), 0, 0}; }
    static QSizeF join(const AnimatedChannel::Components& c) { return {c[0], c[1]}; }
};
template <>
struct Animatable<QRectF> {
    static constexpr std::size_t count = 4;
    static AnimatedChannel::Components split(QRectF v) {
        return {v.x(), v.y(), v.width(), v.height()};
    }
    static QRectF join(const AnimatedChannel::Components& c) { return {c[0], c[1], c[2], c[3]}; }
};
template <>
struct Animatable<QColor> {
    static constexpr std::size_t count = 4;
    static AnimatedChannel::Components split(QColor v) {
        return {v.redF(), v.greenF(), v.blueF(), v.alphaF()};
    }
    static QColor join(const AnimatedChannel::Components& c) {
        auto clamp = [](double x) { return static_cast<float>(x < 0 ? 0 : x > 1 ? 1 : x); };
        return QColor::fromRgbF(clamp(c[0]), clamp(c[1]), clamp(c[2]), clamp(c[3]));
    }
};

// A value of type T (double, QPointF, QSizeF, QRectF, QColor) that animates. `changed` runs on
// every frame that moves it and on every set().
template <class T>
class Animated {
public:
    Animated(Animator& animator, T initial, std::function<void()> changed = {})
        : channel_(animator, Animatable<T>::count, Animatable<T>::split(initial),
                   std::move(changed)) {}

    T value() const { return Animatable<T>::join(channel_.current()); }
    T target() const { return Animatable<T>::join(channel_.target()); }
    bool animating() const { return channel_.animating(); }
    const Curve& curve() const { return channel_.curve(); }

    void set(T value) { channel_.set(Animatable<T>::split(value)); }
    void animate(T to, const Curve& curve) { channel_.animate(Animatable<T>::split(to), curve); }

private:
    AnimatedChannel channel_;
};

// A symbol effect that pulses: value() goes from 1 down to `low` and back once per `period`
// while running. Under Reduce Motion it does not move and stays at 1.
class Pulse {
public:
    Pulse(Animator& animator, double period, double low, std::function<void()> changed = {});
    void start();
    void stop();  // back to 1 at once
    bool running() const { return running_; }
    double value() const { return value_.current()[0]; }

private:
    Animator& animator_;
    double period_;
    double low_;
    bool running_ = false;
    AnimatedChannel value_;
};

}  // namespace lark::ui
