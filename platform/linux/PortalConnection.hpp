#pragma once
// A connection of ours to the desktop portal (org.freedesktop.portal.Desktop), served on a thread
// of its own (SessionBus). Before its first portal request it registers our application id with
// the portal's host registry where the portal offers one, so that the desktop's dialogs and
// settings name Larkscriber (and not the terminal it was started from); a restarted portal is
// registered with again. It makes the portal's requests, whose answers come as the Response
// signal of a request object, follows the portal's signals, and reports the portal's bus name
// going away (a crashed portal, a restarted session) and coming back.
//
// Every call but the constructor and the destructor is made on the bus thread (invoke), and every
// callback runs there. Once the destructor has begun no callback runs: answers and signals that
// are still queued are dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/SessionBus.hpp"

struct _GCancellable;
struct _GVariant;

namespace lark::linux_ {

class PortalConnection {
public:
    static constexpr const char* desktopService = "org.freedesktop.portal.Desktop";
    static constexpr const char* objectPath = "/org/freedesktop/portal/desktop";

    // The response code and results (borrowed) of a request; 0 is granted, 1 refused.
    using Answered = std::function<void(std::uint32_t code, _GVariant* results)>;
    // A call the portal did not take, in its own words.
    using Failed = std::function<void(const std::string& problem)>;
    using Signalled = std::function<void(_GVariant* parameters)>;

    // Null problem() when connected; `appId` is the basename of our desktop entry.
    PortalConnection(std::string service, std::string appId);
    ~PortalConnection();
    PortalConnection(const PortalConnection&) = delete;
    PortalConnection& operator=(const PortalConnection&) = delete;

    bool connected() const { return bus_ != nullptr; }
    const std::string& problem() const { return problem_; }
    const std::string& service() const { return service_; }
    void invoke(std::function<void()> fn) { bus_->invoke(std::move(fn)); }
    void invokeAndWait(std::function<void()> fn) { bus_->invokeAndWait(std::move(fn)); }

    // --- on the bus thread ---------------------------------------------------------------------
    // Calls `method` of `interface` with `head` (a tuple of the arguments before the options, or
    // null) and `options` (a vardict, or null), to which the request's handle token is added;
    // floating references are taken. Its Response reaches `answered`; a call the portal refuses
    // reaches `failed`.
    void request(const char* interface, const char* method, _GVariant* head, _GVariant* options,
                 Answered answered, Failed failed);
    // Calls a method that answers at once (NotifyKeyboardKeysym, Session.Close); `done` gets the
    // problem, empty when it worked. `done` may be empty.
    void call(const char* path, const char* interface, const char* method, _GVariant* parameters,
              std::function<void(const std::string& problem)> done = {});
    // Follows the portal's `member` signal of `interface` on `path` (null: any path) until
    // unsubscribe (or the end).
    unsigned subscribe(const char* interface, const char* member, const char* path, Signalled signalled);
    void unsubscribe(unsigned subscription);
    // A fresh token for handle_token and session_handle_token (on any thread).
    std::string token();
    // The portal's bus name lost its owner, and got one again.
    std::function<void()> vanished;
    std::function<void()> appeared;

private:
    struct Pending;
    void registered(std::function<void()> then);
    void answer(Pending* pending, std::uint32_t code, _GVariant* results);
    void refuse(Pending* pending, const std::string& problem);
    void ownerChanged(bool owned);

    std::string service_;
    std::string appId_;
    std::string problem_;
    std::unique_ptr<SessionBus> bus_;
    _GCancellable* cancellable_;
    // The bus thread's own.
    bool closing_ = false;
    enum class Registration { none, asking, done } registration_ = Registration::none;
    std::vector<std::function<void()>> afterRegistration_;
    std::vector<std::unique_ptr<Pending>> pending_;
    std::vector<unsigned> subscriptions_;
    unsigned watch_ = 0;
    bool reported_ = false;
    bool owned_ = false;
    std::atomic<unsigned> tokens_{0};  // any thread's
    std::uint64_t requests_ = 0;
};

}  // namespace lark::linux_
