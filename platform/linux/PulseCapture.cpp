/*
 * Records from a sound server through libpulse's threaded main loop. A Session owns the loop, its
 * thread and the connection; open() uses it to look up the device, starts a stream on that device,
 * then exchanges the setup callbacks, which merely wake the waiting thread, for ones that report
 * failures. From there the loop's thread gathers samples in onRead() and passes on whole blocks.
 * One deadline, armed while connecting, covers the setup up to the running stream, and the loop's
 * lock guards what both threads touch. Teardown runs in reverse: stream, loop thread, connection,
 * loop.
 */
#include "platform/linux/PulseCapture.hpp"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <vector>

namespace lark::linux_ {

using platform::AudioCaptureError;

namespace {

// How long connecting and starting a stream may take before the server counts as not answering.
constexpr pa_usec_t setupBudget = 3 * PA_USEC_PER_SEC;

std::string reason(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// A name stays empty when the server reports no such default device.
struct ServerInfo {
    std::string defaultSource;
    std::string defaultSink;
};

struct DeviceInfo {
    std::string name;
    PulseFormat format;
    std::string monitor;  // of a sink
};

// The main loop with its thread and the connection to the server. Every call but the
// constructor and the destructor is made while holding the loop's lock (a Lock).
class Session {
public:
    explicit Session(const std::string& threadName) {
        try {
            connect(threadName);
        } catch (...) {
            // A constructor that throws gets no destructor call, so what connect() had made by
            // then is freed here.
            release();
            throw;
        }
    }
    ~Session() { release(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    class Lock {
    public:
        // For threads other than the loop's own: callbacks already run with this lock held. It
        // must be released before the Session is, because stopping the loop waits for a thread
        // that needs the lock.
        explicit Lock(Session& s) : loop_(s.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }

    // Waits on the loop until `done` holds; throws once the setup budget is spent.
    template <class Done>
    void waitUntil(Done done) {
        // The wait gives up the lock while it sleeps, which is what lets the callbacks run. A wake
        // says only that something changed, so the condition is tested again each time, and before
        // the timeout: an answer that arrives together with the deadline still counts.
        while (!done()) {
            if (timedOut_) throw AudioCaptureError("The sound server did not answer.");
            pa_threaded_mainloop_wait(loop_);
        }
    }
    static void wake(void* self) {
        pa_threaded_mainloop_signal(static_cast<Session*>(self)->loop_, 0);
    }

    // The setup is over: no more deadline.
    void disarm() {
        if (deadline_) pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
        deadline_ = nullptr;
    }

    ServerInfo server() {
        ServerInfo info;
        // The callback writes into a local of this function. That works because run() comes back
        // only when the request has finished or has been cancelled. The names are copied, since
        // the library's strings last no longer than the callback.
        run(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* i, void* out) {
                auto& o = *static_cast<ServerInfo*>(out);
                if (i && i->default_source_name) o.defaultSource = i->default_source_name;
                if (i && i->default_sink_name) o.defaultSink = i->default_sink_name;
            },
            &info));
        return info;
    }

    std::optional<DeviceInfo> source(const std::string& name) {
        std::optional<DeviceInfo> info;
        run(pa_context_get_source_info_by_name(
            context_, name.c_str(),
            [](pa_context*, const pa_source_info* i, int eol, void* out) {
                // A lookup by name calls back once with the device and once more to mark the end
                // of the list, or just with an error. The latter two carry no device, so an
                // unknown name leaves the result empty.
                if (eol != 0 || !i) return;
                static_cast<std::optional<DeviceInfo>*>(out)->emplace(
                    DeviceInfo{i->name, {i->sample_spec.rate, i->sample_spec.channels}, {}});
            },
            &info));
        return info;
    }

    std::optional<DeviceInfo> sink(const std::string& name) {
        std::optional<DeviceInfo> info;
        run(pa_context_get_sink_info_by_name(
            context_, name.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* out) {
                if (eol != 0 || !i) return;
                static_cast<std::optional<DeviceInfo>*>(out)->emplace(
                    DeviceInfo{i->name, {i->sample_spec.rate, i->sample_spec.channels},
                               i->monitor_source_name ? i->monitor_source_name : ""});
            },
            &info));
        return info;
    }

private:
    void connect(const std::string& threadName) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) throw AudioCaptureError("The sound system cannot be used.");
        pa_threaded_mainloop_set_name(loop_, threadName.c_str());
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Larkscriber");
        if (!context_) throw AudioCaptureError("The sound system cannot be used.");
        // Set before connecting, so that no change of state goes unnoticed.
        pa_context_set_state_callback(context_, [](pa_context*, void* s) { wake(s); }, this);
        // Never start a server of our own: no server is an error the user sees.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            throw AudioCaptureError("No sound server answers (" + reason(context_) + ").");
        }
        if (pa_threaded_mainloop_start(loop_) < 0) {
            throw AudioCaptureError("The sound system cannot be used.");
        }
        // Noted before anything below can throw, because release() stops the thread only when this
        // is set. No lock was needed up to here, as no second thread existed.
        running_ = true;
        // When the wait below throws, this lock is released before the constructor's handler calls
        // release().
        Lock lock(*this);
        // The single deadline for this Session: it counts on through the later lookups and the
        // start of the stream until disarm() removes it. Once passed, it makes any wait whose
        // condition does not hold throw.
        deadline_ = pa_context_rttime_new(
            context_, pa_rtclock_now() + setupBudget,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* s) {
                static_cast<Session*>(s)->timedOut_ = true;
                wake(s);
            },
            this);
        waitUntil([this] {
            const auto state = pa_context_get_state(context_);
            // A failed or ended connection also stops the wait, so a missing server is reported at
            // once rather than after the whole budget.
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            throw AudioCaptureError("No sound server answers (" + reason(context_) + ").");
        }
    }

    // Takes over the caller's reference to the operation and drops it on either way out. A request
    // that fails on the server returns normally, with the caller's result still empty. A null
    // operation means that the request was never sent.
    void run(pa_operation* operation) {
        if (!operation) throw AudioCaptureError("The sound server refused a request.");
        pa_operation_set_state_callback(operation, [](pa_operation*, void* s) { wake(s); }, this);
        try {
            waitUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        } catch (...) {
            // Without cancelling, a late answer would write into the caller's result, which is
            // gone once the exception leaves that function.
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
            throw;
        }
        pa_operation_unref(operation);
    }

    // Also works on a half-built Session: each step checks that its object exists, and the
    // pointers are cleared afterwards. The timer and the connection belong to the loop's API, so
    // they go before the loop does.
    void release() {
        // The loop's thread ends first; then nothing runs concurrently with the clean-up.
        if (running_) pa_threaded_mainloop_stop(loop_);
        running_ = false;
        disarmWithoutLock();
        if (context_) {
            // Disconnecting changes the state, which would otherwise call back into this Session.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
    void disarmWithoutLock() {
        if (deadline_ && loop_) pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
        deadline_ = nullptr;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* deadline_ = nullptr;
    bool running_ = false;
    bool timedOut_ = false;  // written and read under the loop's lock
};

}  // namespace

// One recording: the Session, its stream and the samples not yet handed on. Callbacks receive its
// raw address, so it stays at one place on the heap and removes them before it goes.
struct PulseCapture::Impl {
    explicit Impl(const std::string& threadName) : session(threadName) {}
    ~Impl() { endStream(); }

    void endStream() {
        // No stream exists when open() failed before creating one, and then the Session alone is
        // left to clean up.
        if (!stream) return;
        // Waits for a callback under way; with the callbacks removed under the lock, none can
        // reach this object afterwards.
        Session::Lock lock(session);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        // Our own ending is no failure.
        pa_context_set_state_callback(session.context(), nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    // After the setup: the end of the stream or of the connection is a failure the owner hears of.
    void watch(FailureHandler onFailure) {
        // Called with the loop's lock held. The wakes of the setup can be replaced because nobody
        // waits on the loop any more.
        failure = std::move(onFailure);
        pa_context_set_state_callback(session.context(), [](pa_context* c, void* self) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
                static_cast<Impl*>(self)->fail("The sound server stopped answering.");
            }
        }, this);
        pa_stream_set_state_callback(stream, [](pa_stream* s, void* self) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
                static_cast<Impl*>(self)->fail("The sound device went away.");
            }
        }, this);
        pa_stream_set_moved_callback(stream, [](pa_stream*, void* self) {
            static_cast<Impl*>(self)->fail("The sound server moved the recording to another device.");
        }, this);
    }

    // On the capture thread, with the loop's lock held.
    void fail(const std::string& reason) {
        // A lost server can end both the connection and the stream, and each has its own callback;
        // the first one gives the reason and the others are ignored.
        if (failed) return;
        failed = true;
        // Stops further blocks at once. The stream itself stays until the owner ends the capture,
        // because it cannot be torn down from its own callback thread.
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        if (failure) failure(reason);
    }

    // On the capture thread, with the loop's lock held.
    static void onRead(pa_stream* s, std::size_t, void* self) {
        auto& impl = *static_cast<Impl*>(self);
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes means that the buffer is empty, and nothing may be dropped then. A null
            // pointer with a length is a hole, which must be dropped like data or the same hole
            // would come back forever.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            const auto count = bytes / sizeof(float);
            if (data) {
                const auto* samples = static_cast<const float*>(data);
                impl.pending.insert(impl.pending.end(), samples, samples + count);
            } else {
                impl.pending.insert(impl.pending.end(), count, 0.0f);  // a hole: silence
            }
            pa_stream_drop(s);
        }
        // `pending` counts samples, while the handler is given frames. With 7200 frames of 2
        // channels a block is 14400 samples: if 20000 are pending, one block goes out and 5600
        // wait for the next read.
        const std::size_t blockSamples = impl.blockFrames * impl.channels;
        std::size_t at = 0;
        while (impl.pending.size() - at >= blockSamples) {
            try {
                impl.handler(impl.pending.data() + at, impl.blockFrames);
            } catch (...) {
                // the block is dropped; nothing may unwind through the library's thread
            }
            // Moves on even when the handler threw, so a bad block is not offered again.
            at += blockSamples;
        }
        // Erased once after the loop, so the remainder is shifted a single time however many
        // blocks went out.
        impl.pending.erase(impl.pending.begin(),
                           impl.pending.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // Declared first and so destroyed last: the destructor body ends the stream while the loop and
    // the connection still exist.
    Session session;
    pa_stream* stream = nullptr;
    FrameHandler handler;
    FailureHandler failure;
    bool failed = false;  // under the loop's lock
    std::size_t channels = 1;
    std::size_t blockFrames = 1;
    std::vector<float> pending;
};

PulseCapture::PulseCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulseCapture::~PulseCapture() { stop(); }

// Ends the stream and then the loop's thread, so no handler runs after this returns. A second call
// finds nothing to end.
void PulseCapture::stop() { impl_.reset(); }

std::unique_ptr<PulseCapture> PulseCapture::open(
    const Options& options, const std::function<FrameHandler(PulseFormat)>& makeHandler) {
    auto impl = std::make_unique<Impl>(options.threadName);
    Session& session = impl->session;
    // Declared after `impl`, so any throw below unlocks the loop before `impl` is destroyed, which
    // takes the lock again and stops the thread.
    Session::Lock lock(session);
    const auto server = session.server();

    DeviceInfo device;
    if (options.device == PulseDevice::defaultSource) {
        // A missing default name skips the lookup and ends in the same error as a device the
        // server does not know.
        auto source = server.defaultSource.empty() ? std::nullopt
                                                   : session.source(server.defaultSource);
        if (!source) throw AudioCaptureError("No microphone is available.");
        device = *source;
    } else {
        auto sink = server.defaultSink.empty() ? std::nullopt : session.sink(server.defaultSink);
        // A sink cannot be recorded itself; its monitor is a source, looked up by name for its own
        // rate and channels.
        auto monitor = sink && !sink->monitor.empty() ? session.source(sink->monitor)
                                                      : std::nullopt;
        if (!monitor) throw AudioCaptureError("No system audio monitor is available.");
        device = *monitor;
    }
    const PulseFormat format = options.format.value_or(device.format);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format.rate,
                              static_cast<std::uint8_t>(format.channels)};
    // The channel count is checked before the narrowed one is trusted: 258 channels would become 2
    // in eight bits and pass as valid. A rate or channel count of zero is turned down by the
    // library's check.
    if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
        throw AudioCaptureError("The sound device's format is not supported.");
    }
    // Called with the loop's lock held and before the stream exists, so the handler and the block
    // size are in place when the first data comes. An exception from it leaves open() with nothing
    // recorded.
    impl->handler = makeHandler(format);
    impl->channels = format.channels;
    // At 48000 Hz, 0.15 seconds make 7200 frames. The minimum of one matters: with blocks of no
    // length, the loop in onRead() would never end.
    impl->blockFrames = static_cast<std::size_t>(
        std::max(1L, std::lround(double(format.rate) * options.blockSeconds)));

    impl->stream = pa_stream_new(session.context(), options.streamName.c_str(), &spec, nullptr);
    if (!impl->stream) {
        throw AudioCaptureError("The sound server refused the recording (" +
                                reason(session.context()) + ").");
    }
    // wake() casts its argument to a Session, so the address given here must be the Session's,
    // whereas onRead() expects the Impl.
    pa_stream_set_state_callback(impl->stream, [](pa_stream*, void* s) { Session::wake(s); },
                                 &session);
    pa_stream_set_read_callback(impl->stream, &Impl::onRead, impl.get());
    pa_buffer_attr attributes{};
    // The value -1 leaves a field to the server, and the three on the next line concern playback
    // only. The fragment size is in bytes, four per sample: 7200 frames of 2 channels ask for
    // 57600, about one block per delivery.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(impl->blockFrames * format.channels * 4);
    // The device chosen now or none: never another one the server picks when this one goes.
    if (pa_stream_connect_record(impl->stream, device.name.c_str(), &attributes,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                                PA_STREAM_DONT_MOVE)) < 0) {
        throw AudioCaptureError("The sound server refused the recording (" +
                                reason(session.context()) + ").");
    }
    // The lock is free during this wait, so the handler may receive blocks before open() has
    // returned.
    session.waitUntil([&] {
        const auto state = pa_stream_get_state(impl->stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(impl->stream) != PA_STREAM_READY) {
        throw AudioCaptureError("The sound server refused the recording (" +
                                reason(session.context()) + ").");
    }
    // The lock stays held from the check above until watch() has set its callbacks. A stream that
    // ends is therefore caught either by that check or by the new callbacks, never lost between
    // them.
    session.disarm();
    impl->watch(options.onFailure);
    return std::unique_ptr<PulseCapture>(new PulseCapture(std::move(impl)));
}

bool PulseCapture::serverAnswers() {
    try {
        // Making the Session is the whole test: it throws unless the connection becomes ready. The
        // caller may be blocked for the full setup budget, and nothing is recorded.
        Session session("sound-probe");
        return true;
    } catch (const AudioCaptureError&) {
        return false;
    }
}

bool PulseCapture::monitorAvailable() {
    try {
        Session session("sound-probe");
        Session::Lock lock(session);
        const auto server = session.server();
        if (server.defaultSink.empty()) return false;
        const auto sink = session.sink(server.defaultSink);
        // Follows the lookups open() makes for the monitor, so a sink that names a monitor the
        // server does not know counts as having none. They share the deadline armed while
        // connecting, and running past it also gives false.
        return sink && !sink->monitor.empty() && session.source(sink->monitor).has_value();
    } catch (const AudioCaptureError&) {
        return false;
    }
}

}  // namespace lark::linux_
