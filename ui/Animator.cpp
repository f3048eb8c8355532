/*
 * Moves values along timing curves, driven by one shared frame timer. AnimatedChannel::animate
 * fixes the start, target and end time and registers the channel with the Animator, which
 * schedules a frame on the clock and runs it on the main executor. Each frame advances the
 * registered channels, drops those that have finished, notifies their owners and schedules the
 * next frame while any remain. Ease curves are evaluated from the start of the animation, while
 * springs are advanced from the state of the previous frame. Channels are held as plain pointers
 * and unregister in their destructor, so the Animator must outlive them.
 */
#include "ui/Animator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ui/A11yPrefs.hpp"

namespace lark::ui {

namespace {

constexpr double reducedDuration = 0.12;

// A cubic Bézier timing curve from (0, 0) to (1, 1) with control points (x1, y1) and (x2, y2).
double bezier(double x1, double y1, double x2, double y2, double t) {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    // One coordinate of the curve at parameter s; the end points 0 and 1 are built in, so only the
    // two control values are passed.
    auto at = [](double a, double b, double s) {
        const double u = 1 - s;
        return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
    };
    // x(s) rises monotonically on [0, 1]: bisection finds s with x(s) = t.
    double lo = 0, hi = 1, s = t;
    // Sixty halvings narrow the interval to about the precision of a double, with no slope to
    // divide by where the curve is flat.
    for (int i = 0; i < 60; ++i) {
        s = (lo + hi) / 2;
        if (at(x1, x2, s) < t) {
            lo = s;
        } else {
            hi = s;
        }
    }
    // For easeOut at t = 0.5 the search ends near s = 0.626, which gives a progress of about 0.68.
    return at(y1, y2, s);
}

}  // namespace

// --- Curve -----------------------------------------------------------------------------------------

Curve Curve::none() { return Curve{}; }

// Negative durations become 0, which progress() treats as already complete. The ease factories
// build on this one and inherit the rule.
Curve Curve::linear(double seconds) {
    Curve c;
    c.kind_ = Kind::linear;
    c.duration_ = std::max(0.0, seconds);
    return c;
}

Curve Curve::easeIn(double seconds) {
    Curve c = linear(seconds);
    c.kind_ = Kind::easeIn;
    return c;
}

Curve Curve::easeOut(double seconds) {
    Curve c = linear(seconds);
    c.kind_ = Kind::easeOut;
    return c;
}

Curve Curve::easeInOut(double seconds) {
    Curve c = linear(seconds);
    c.kind_ = Kind::easeInOut;
    return c;
}

Curve Curve::spring(double response, double dampingFraction) {
    Curve c;
    c.kind_ = Kind::spring;
    // The lower bound keeps the angular frequency 2π / response finite.
    c.response_ = std::max(response, 1e-3);
    c.damping_ = std::max(dampingFraction, 0.0);
    return c;
}

Curve Curve::delayed(double seconds) const {
    Curve c = *this;
    c.delay_ = std::max(0.0, seconds);
    return c;
}

// Springs report 1 here because their motion comes from SpringMotion instead. A linear curve of
// 1.2 s gives 0.25 at 0.3 s.
double Curve::progress(double t) const {
    if (kind_ == Kind::none || kind_ == Kind::spring) return 1;
    if (duration_ <= 0) return 1;
    const double x = std::clamp(t / duration_, 0.0, 1.0);
    switch (kind_) {
        case Kind::linear: return x;
        case Kind::easeIn: return bezier(0.42, 0, 1, 1, x);
        case Kind::easeOut: return bezier(0, 0, 0.58, 1, x);
        case Kind::easeInOut: return bezier(0.42, 0, 0.58, 1, x);
        default: return 1;
    }
}

// --- SpringMotion ----------------------------------------------------------------------------------

namespace {
struct SpringTerms {
    double w0;    // undamped angular frequency
    double zeta;  // damping fraction
};
SpringTerms terms(const SpringMotion& s) {
    return {2 * std::numbers::pi / s.response, s.dampingFraction};
}
}  // namespace

// Solves x'' + 2ζω₀x' + ω₀²x = 0 for x(0) = x0 and x'(0) = v0. Damping below, at and above 1 needs
// three different formulas, as the under-damped and over-damped ones would divide by zero at
// exactly 1.
double SpringMotion::displacement(double x0, double v0, double t) const {
    const auto [w0, z] = terms(*this);
    if (z < 1) {
        const double wd = w0 * std::sqrt(1 - z * z);
        const double b = (v0 + z * w0 * x0) / wd;
        return std::exp(-z * w0 * t) * (x0 * std::cos(wd * t) + b * std::sin(wd * t));
    }
    if (z == 1) return std::exp(-w0 * t) * (x0 + (v0 + w0 * x0) * t);
    const double root = w0 * std::sqrt(z * z - 1);
    const double r1 = -z * w0 + root, r2 = -z * w0 - root;
    // The two constants follow from c1 + c2 = x0 and r1 * c1 + r2 * c2 = v0.
    const double c2 = (v0 - r1 * x0) / (r2 - r1);
    const double c1 = x0 - c2;
    return c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
}

// This is the time derivative of displacement(), case by case. The two must stay in step, because
// advanceTo() feeds both results into the next frame.
double SpringMotion::velocity(double x0, double v0, double t) const {
    const auto [w0, z] = terms(*this);
    if (z < 1) {
        const double wd = w0 * std::sqrt(1 - z * z);
        const double a = x0, b = (v0 + z * w0 * x0) / wd;
        const double e = std::exp(-z * w0 * t);
        return e * ((-z * w0 * a + b * wd) * std::cos(wd * t) +
                    (-z * w0 * b - a * wd) * std::sin(wd * t));
    }
    if (z == 1) {
        const double c = v0 + w0 * x0;
        return std::exp(-w0 * t) * (c - w0 * (x0 + c * t));
    }
    const double root = w0 * std::sqrt(z * z - 1);
    const double r1 = -z * w0 + root, r2 = -z * w0 - root;
    const double c2 = (v0 - r1 * x0) / (r2 - r1);
    const double c1 = x0 - c2;
    return c1 * r1 * std::exp(r1 * t) + c2 * r2 * std::exp(r2 * t);
}

double SpringMotion::settleTime(double x0, double v0) const {
    const auto [w0, z] = terms(*this);
    const double scale = std::max(std::abs(x0), std::abs(v0) / w0);
    // A spring at rest on its target needs no time, and going on would divide zero by zero in the
    // logarithm.
    if (scale == 0) return 0;
    const double tolerance = 1e-3 * scale;
    if (z > 0 && z < 1) {
        // The motion stays under its exponential envelope.
        const double wd = w0 * std::sqrt(1 - z * z);
        const double b = (v0 + z * w0 * x0) / wd;
        const double amplitude = std::hypot(x0, b);
        // Solves amplitude * exp(-ζω₀t) = tolerance for t. With response 0.5, damping 0.8, x0 = 1
        // and v0 = 0 the amplitude is about 1.67 and the result about 0.74 s.
        return std::max(0.0, std::log(amplitude / tolerance) / (z * w0));
    }
    if (z <= 0) return 10;  // never settles: give up after ten seconds
    // Critically and over-damped motion crosses zero at most once and then decays: step until it
    // is within the tolerance and moving towards zero.
    constexpr double step = 1e-3;
    for (double t = 0; t < 10; t += step) {
        const double x = displacement(x0, v0, t);
        // A product of position and velocity that is not positive means the motion heads for zero;
        // without that test a fast start near zero would count as settled.
        if (std::abs(x) <= tolerance && x * velocity(x0, v0, t) <= 0) return t;
    }
    return 10;
}

// --- Animator --------------------------------------------------------------------------------------

Animator::Animator(runtime::Runtime runtime) : Animator(runtime, A11yPrefs::shared()) {}

Animator::Animator(runtime::Runtime runtime, const A11yPrefs& prefs)
    : runtime_(runtime),
      prefs_(prefs),
      origin_(runtime.clock.now()),
      self_(std::make_shared<Animator*>(this)) {}

// A frame already posted to the main executor can't be recalled through the timer, so its weak
// pointer to self_ is what turns it into a no-op.
Animator::~Animator() {
    *self_ = nullptr;
    if (frameScheduled_) runtime_.clock.cancelTimer(timer_);
}

bool Animator::reduceMotion() const { return prefs_.reduceMotion.get(); }

Curve Animator::motion(const Curve& curve) const {
    // Curve none passes through unchanged, so a change meant to happen at once doesn't turn into a
    // short fade.
    if (curve.kind() == Curve::Kind::none || !reduceMotion()) return curve;
    return Curve::easeOut(reducedDuration);
}

double Animator::now() const {
    return std::chrono::duration<double>(runtime_.clock.now() - origin_).count();
}

// Retargeting a moving channel calls this again, so a channel already listed is not added twice.
void Animator::start(AnimatedChannel* channel) {
    if (std::find(active_.begin(), active_.end(), channel) == active_.end()) {
        active_.push_back(channel);
    }
    scheduleFrame();
}

void Animator::stop(AnimatedChannel* channel) { std::erase(active_, channel); }

void Animator::scheduleFrame() {
    // At most one frame is pending; a channel started in the meantime is picked up by it.
    if (frameScheduled_ || active_.empty()) return;
    frameScheduled_ = true;
    std::weak_ptr<Animator*> weak = self_;
    runtime::Executor& main = runtime_.main;
    // The next frame, or the end of an animation if that comes sooner: values settle exactly at
    // their end time.
    const double t = now();
    double next = t + frameInterval;
    for (const AnimatedChannel* c : active_) {
        // With t = 0.99 and an end at 1.0 the next frame comes at 1.0 rather than about 1.007.
        // Repeating channels have no end, and ends less than a microsecond away are left out so
        // that frames don't bunch up.
        if (!c->repeat_ && c->end_ > t + 1e-6) next = std::min(next, c->end_);
    }
    timer_ = runtime_.clock.schedule(origin_ + runtime::seconds(next),
                                     [weak, &main] {
                                         main.post([weak] {
                                             if (auto self = weak.lock(); self && *self) {
                                                 (*self)->frame();
                                             }
                                         });
                                     });
}

void Animator::frame() {
    // Cleared first, because scheduleFrame() returns early while it is set and the animation would
    // stand still after one frame.
    frameScheduled_ = false;
    const double t = now();
    // A value's change handler may start or stop other values: walk a copy.
    const auto moving = active_;
    for (AnimatedChannel* channel : moving) {
        // An earlier handler may have stopped or destroyed this channel, so the pointer is only
        // compared until it is known to be listed still.
        if (std::find(active_.begin(), active_.end(), channel) == active_.end()) continue;
        channel->advanceTo(t);
        // Removal comes before notify(), so a handler that starts the value again keeps its new
        // registration. The channel is not touched after notify().
        if (!channel->animating_) stop(channel);
        channel->notify();
    }
    scheduleFrame();
}

// --- AnimatedChannel -------------------------------------------------------------------------------

AnimatedChannel::AnimatedChannel(Animator& animator, std::size_t count, Components initial,
                                 std::function<void()> changed)
    : animator_(animator),
      count_(std::min(count, maxComponents)),
      current_(initial),
      from_(initial),
      target_(initial),
      changed_(std::move(changed)) {}

AnimatedChannel::~AnimatedChannel() { animator_.stop(this); }

void AnimatedChannel::notify() {
    if (changed_) changed_();
}

void AnimatedChannel::set(const Components& value) {
    animator_.stop(this);
    animating_ = false;
    repeat_ = {};
    curve_ = Curve::none();
    velocity_ = {};
    // All three states agree before the handler runs, so it sees a value that is fully at rest.
    current_ = from_ = target_ = value;
    notify();
}

void AnimatedChannel::animate(const Components& to, const Curve& requested) {
    const Curve curve = animator_.motion(requested);
    if (curve.kind() == Curve::Kind::none) {
        set(to);
        return;
    }
    const double now = animator_.now();
    // Start from where the value is now, keeping a spring's velocity, so that retargeting a
    // moving value is smooth.
    if (animating_) advanceTo(now);
    Components velocity{};
    // Velocity carries over only from spring to spring; the ease curves make no use of it.
    if (animating_ && curve_.kind() == Curve::Kind::spring &&
        curve.kind() == Curve::Kind::spring) {
        velocity = velocity_;
    }
    repeat_ = {};
    from_ = current_;
    target_ = to;
    curve_ = curve;
    start_ = now;
    if (curve.kind() == Curve::Kind::spring) {
        const SpringMotion spring{curve.response(), curve.dampingFraction()};
        double settle = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            // The slowest component sets the end time, so all components finish on the same frame.
            settle = std::max(settle, spring.settleTime(from_[i] - to[i], velocity[i]));
        }
        velocity_ = velocity;
        end_ = now + curve.delay() + settle;
    } else {
        velocity_ = {};
        end_ = now + curve.delay() + curve.duration();
    }
    // A spring passing through its new target still has velocity and must run on, so equal
    // positions alone are not enough.
    if (from_ == target_ && velocity == Components{}) {
        // Nothing to move: settle at once.
        animator_.stop(this);
        animating_ = false;
        curve_ = Curve::none();
        return;
    }
    animating_ = true;
    animator_.start(this);
}

// end_ is not set, since both scheduleFrame() and advanceTo() check repeat_ before they look at
// it.
void AnimatedChannel::repeat(std::function<Components(double)> fn) {
    repeat_ = std::move(fn);
    curve_ = Curve::none();
    start_ = animator_.now();
    animating_ = true;
    animator_.start(this);
}

void AnimatedChannel::advanceTo(double now) {
    if (!animating_) return;
    if (repeat_) {
        current_ = target_ = repeat_(now - start_);
        return;
    }
    if (now >= end_ - 1e-6) {  // the clock's nanoseconds may land just short of the end
        // Taking the target itself removes the small remainder a spring still has at its settle
        // time.
        current_ = target_;
        velocity_ = {};
        animating_ = false;
        curve_ = Curve::none();
        return;
    }
    // With a start at 2.0 and a delay of 0.12, a frame at 2.2 gives t = 0.08.
    const double t = now - start_ - curve_.delay();
    if (t <= 0) return;  // still waiting for the delay
    if (curve_.kind() == Curve::Kind::spring) {
        // The closed form runs from the last frame's state, so position and velocity always
        // describe the same instant (a retarget carries the velocity on).
        const SpringMotion spring{curve_.response(), curve_.dampingFraction()};
        Components velocity{};
        for (std::size_t i = 0; i < count_; ++i) {
            // The spring formulas move towards 0, so each component is measured from its target
            // and shifted back afterwards.
            const double x0 = from_[i] - target_[i];
            current_[i] = target_[i] + spring.displacement(x0, velocity_[i], t);
            velocity[i] = spring.velocity(x0, velocity_[i], t);
        }
        from_ = current_;
        velocity_ = velocity;
        // The delay is subtracted because t takes it off again: a frame at 5.00 with a delay of
        // 0.12 stores 4.88, and at 5.02 t is 0.02. end_ stays as animate() set it.
        start_ = now - curve_.delay();
        return;
    }
    const double p = curve_.progress(t);
    for (std::size_t i = 0; i < count_; ++i) {
        current_[i] = from_[i] + (target_[i] - from_[i]) * p;
    }
}

// --- Pulse -----------------------------------------------------------------------------------------

Pulse::Pulse(Animator& animator, double period, double low, std::function<void()> changed)
    : animator_(animator),
      period_(std::max(period, 1e-3)),
      low_(low),
      value_(animator, 1, {1, 0, 0, 0}, std::move(changed)) {}

void Pulse::start() {
    if (running_) return;
    // Set before the Reduce Motion check, so the pulse counts as running even when it stands
    // still.
    running_ = true;
    if (animator_.reduceMotion()) return;  // symbol effects stop with Reduce Motion
    const double period = period_, low = low_;
    Animator& animator = animator_;
    value_.repeat([period, low, &animator](double t) -> AnimatedChannel::Components {
        // Read again on each frame, so turning Reduce Motion on during a pulse brings the value to
        // 1 at the next frame.
        if (animator.reduceMotion()) return {1, 0, 0, 0};
        // The cosine starts at its peak: with low = 0.4 the value is 1 at t = 0, 0.7 after a
        // quarter period and 0.4 after half.
        const double phase = 0.5 + 0.5 * std::cos(2 * std::numbers::pi * t / period);
        return {low + (1 - low) * phase, 0, 0, 0};
    });
}

void Pulse::stop() {
    running_ = false;
    // set() also drops the repeating function and unregisters the channel, so it asks for no more
    // frames.
    value_.set({1, 0, 0, 0});
}

}  // namespace lark::ui
