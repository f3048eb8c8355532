#pragma once
// A connection of our own to the session bus, served on a thread of its own: the signals it
// subscribes to and the method calls of the objects it exports are handled there, whatever the
// main thread is doing. Work for the connection is handed to that thread with invoke().

#include <functional>
#include <memory>
#include <string>
#include <thread>

struct _GDBusConnection;
struct _GMainContext;
struct _GMainLoop;

namespace lark::linux_ {

class SessionBus {
public:
    // Null when the session bus cannot be reached (`error` says why).
    static std::unique_ptr<SessionBus> connect(std::string* error = nullptr);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    _GDBusConnection* connection() const { return connection_; }
    // Our unique name on the bus (":1.42").
    std::string uniqueName() const;
    // Runs fn on the bus thread.
    void invoke(std::function<void()> fn);
    // Runs fn on the bus thread and waits until it has run (never call it from that thread).
    void invokeAndWait(std::function<void()> fn);

private:
    SessionBus(_GMainContext* context, _GDBusConnection* connection);

    _GMainContext* context_;
    _GDBusConnection* connection_;
    _GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace lark::linux_
