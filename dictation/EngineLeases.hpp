#pragma once
// The one owner of when the speech engine and the polisher are unloaded. Every flow that uses an
// engine holds a lease on it for as long as it uses it; when a flow is done and asks for the
// unload its own steps call for, the engine is unloaded only once no other lease holds it — the
// last holder to let go unloads it. So the file queue emptying, a dictation ending or a meeting
// stopping never cuts the work of another flow, and the model still goes once everyone is done.
//
// A stop that the user asks for (stop engines, a model change) is different: it unloads at once
// and ends every holder's work on the engine (their requests end with runtime::Cancelled); the
// leases stay, and the holders' next requests load the model again.
//
// Belongs to the main thread. The unloads themselves run on the engines' serial workers.

#include <memory>

#include "dictation/QwenPolisher.hpp"
#include "dictation/WhisperEngine.hpp"
#include "runtime/Task.hpp"

namespace lark {

enum class Engine { speech, polisher };

// A choice of engines: the speech engine (Whisper), the polisher (the language model), or both.
struct Engines {
    bool speech = false;
    bool polisher = false;

    static constexpr Engines speechOnly() { return {true, false}; }
    static constexpr Engines polisherOnly() { return {false, true}; }
    static constexpr Engines both() { return {true, true}; }
    static constexpr Engines none() { return {false, false}; }

    bool has(Engine engine) const { return engine == Engine::speech ? speech : polisher; }
    bool operator==(const Engines&) const = default;
};

class EngineLeases {
    struct State;

public:
    // A flow's hold on engines. Moving it moves the hold; destroying or overwriting it lets go of
    // the engines without asking for an unload (release() is how a flow normally lets go).
    class Lease {
    public:
        Lease() = default;
        ~Lease();
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        Engines engines() const { return held_; }
        bool holds(Engines engines) const;
        explicit operator bool() const { return held_.speech || held_.polisher; }

    private:
        friend class EngineLeases;
        // Drops the engines from the lease; returns those it held.
        Engines letGo(Engines engines);

        std::weak_ptr<State> state_;
        Engines held_;
    };

    EngineLeases(SpeechRouter& speech, QwenPolisher& polisher);
    ~EngineLeases();
    EngineLeases(const EngineLeases&) = delete;
    EngineLeases& operator=(const EngineLeases&) = delete;

    SpeechRouter& speech() { return speech_; }
    QwenPolisher& polisher() { return polisher_; }

    // Holds the engines from now on.
    Lease acquire(Engines engines);
    // Adds engines to a lease (a meeting takes the polisher for its notes).
    void extend(Lease& lease, Engines engines);

    // Lets go of `engines` of the lease (those it holds) and, when `unload`, asks for their
    // unload: done now, and awaited, when no other lease holds them; else done by the last
    // holder to let go. Speech first, then the polisher.
    runtime::Task<> release(Lease& lease, Engines engines, bool unload = true);
    // Asks for the unload of the engines without holding them (after a model change): now when
    // nobody holds them, else when the last holder lets go.
    runtime::Task<> unloadWhenFree(Engines engines);
    // Unloads the engines now, whoever holds them: their work on the engines ends. Speech first.
    runtime::Task<> stop(Engines engines);

    // How many leases hold the engine; whether an unload waits for its last holder.
    int holders(Engine engine) const;
    bool unloadPending(Engine engine) const;

private:
    runtime::Task<> unloadNow(Engines engines);

    SpeechRouter& speech_;
    QwenPolisher& polisher_;
    std::shared_ptr<State> state_;
};

}  // namespace lark
