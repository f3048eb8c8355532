/*
 * Counts the leases on each engine and remembers whether an unload was asked for meanwhile.
 * acquire and extend raise a count and letGo lowers it; release and unloadWhenFree unload an
 * engine only at a count of zero, stop at any count. The counts live in a State that leases reach
 * through a weak pointer, so a lease may outlive the EngineLeases object. Counts and flags are
 * settled before the first co_await, so flows that run during an unload see them up to date.
 */
#include "dictation/EngineLeases.hpp"

#include <utility>

namespace lark {

struct EngineLeases::State {
    struct Engine {
        int holders = 0;
        bool unloadAsked = false;  // a flow that let go asked for the unload; the last holder does it
    };
    Engine speech;
    Engine polisher;

    // The enum needs its lark:: prefix here, because the nested struct of the same name hides it.
    Engine& of(lark::Engine engine) { return engine == lark::Engine::speech ? speech : polisher; }
};

namespace {
constexpr Engine everyEngine[] = {Engine::speech, Engine::polisher};

void set(Engines& engines, Engine engine) {
    (engine == Engine::speech ? engines.speech : engines.polisher) = true;
}
}  // namespace

// --- Lease ---------------------------------------------------------------------------------------

EngineLeases::Lease::~Lease() { letGo(held_); }

// The source is left holding nothing, so its destructor does not lower the counts a second time.
EngineLeases::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), held_(std::exchange(other.held_, Engines::none())) {}

EngineLeases::Lease& EngineLeases::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The old hold goes first, while state_ still points to the counts it belongs to. Without
        // the self-assignment test this would drop the very hold to be kept.
        letGo(held_);
        state_ = std::move(other.state_);
        held_ = std::exchange(other.held_, Engines::none());
    }
    return *this;
}

// Engines that are not asked about do not matter, so an empty request is true for any lease.
bool EngineLeases::Lease::holds(Engines engines) const {
    return (!engines.speech || held_.speech) && (!engines.polisher || held_.polisher);
}

Engines EngineLeases::Lease::letGo(Engines engines) {
    Engines dropped;
    const auto state = state_.lock();
    for (const auto engine : everyEngine) {
        // Only engines really held are dropped, so letting go twice lowers the count once.
        if (!engines.has(engine) || !held_.has(engine)) continue;
        (engine == Engine::speech ? held_.speech : held_.polisher) = false;
        set(dropped, engine);
        // The state is null once the EngineLeases object is gone; the lease is then cleared
        // without counting.
        if (state) --state->of(engine).holders;
    }
    return dropped;
}

// --- EngineLeases --------------------------------------------------------------------------------

EngineLeases::EngineLeases(SpeechRouter& speech, QwenPolisher& polisher)
    : speech_(speech), polisher_(polisher), state_(std::make_shared<State>()) {}

EngineLeases::~EngineLeases() = default;

EngineLeases::Lease EngineLeases::acquire(Engines engines) {
    Lease lease;
    lease.state_ = state_;
    extend(lease, engines);
    return lease;
}

void EngineLeases::extend(Lease& lease, Engines engines) {
    lease.state_ = state_;
    for (const auto engine : everyEngine) {
        // A lease counts at most once per engine, however often it is extended.
        if (!engines.has(engine) || lease.held_.has(engine)) continue;
        set(lease.held_, engine);
        ++state_->of(engine).holders;
    }
}

runtime::Task<> EngineLeases::release(Lease& lease, Engines engines, bool unload) {
    const Engines dropped = lease.letGo(engines);
    Engines freed;
    for (const auto engine : everyEngine) {
        if (!dropped.has(engine)) continue;
        auto& count = state_->of(engine);
        if (unload) count.unloadAsked = true;
        // The request may stem from an earlier flow. With two leases, the first release asks and
        // leaves a count of 1; the second brings it to 0 and unloads, even if it passed `unload`
        // as false.
        if (count.holders == 0 && count.unloadAsked) {
            count.unloadAsked = false;
            set(freed, engine);
        }
    }
    co_await unloadNow(freed);
}

runtime::Task<> EngineLeases::unloadWhenFree(Engines engines) {
    Engines freed;
    for (const auto engine : everyEngine) {
        if (!engines.has(engine)) continue;
        auto& count = state_->of(engine);
        if (count.holders == 0) {
            count.unloadAsked = false;
            set(freed, engine);
        } else {
            count.unloadAsked = true;
        }
    }
    co_await unloadNow(freed);
}

runtime::Task<> EngineLeases::stop(Engines engines) {
    for (const auto engine : everyEngine) {
        // The unload below fulfils any waiting request. The holder counts stay, since the leases
        // do.
        if (engines.has(engine)) state_->of(engine).unloadAsked = false;
    }
    co_await unloadNow(engines);
}

runtime::Task<> EngineLeases::unloadNow(Engines engines) {
    if (engines.speech) co_await speech_.unload();
    if (engines.polisher) co_await polisher_.unload();
}

int EngineLeases::holders(Engine engine) const { return state_->of(engine).holders; }

bool EngineLeases::unloadPending(Engine engine) const { return state_->of(engine).unloadAsked; }

}  // namespace lark
