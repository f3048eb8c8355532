#pragma once
// Observation for the application model and the stores: a Signal with scoped connections, and
// Observable<T>, which notifies its observers when its value changes.
//
// The contract: assigning a value equal to the stored one stores it without notifying; a
// different value notifies; an in-place mutate() always notifies. Observation belongs to the main
// thread; nothing here locks.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace lark::runtime {

// Ends a subscription when destroyed (or when disconnect() is called). Movable, not copyable.
class Connection {
public:
    Connection() = default;
    explicit Connection(std::function<void()> disconnect) : disconnect_(std::move(disconnect)) {}
    Connection(Connection&& other) noexcept : disconnect_(std::exchange(other.disconnect_, {})) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            disconnect();
            disconnect_ = std::exchange(other.disconnect_, {});
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { disconnect(); }

    void disconnect() {
        if (auto fn = std::exchange(disconnect_, {})) fn();
    }
    bool connected() const { return static_cast<bool>(disconnect_); }

private:
    std::function<void()> disconnect_;
};

template <class... Args>
class Signal {
public:
    using Slot = std::function<void(const Args&...)>;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // The slot stays connected while the returned Connection lives.
    [[nodiscard]] Connection connect(Slot slot) {
        auto entry = std::make_shared<Entry>(Entry{std::move(slot), true});
        slots_->push_back(entry);
        std::weak_ptr<std::vector<std::shared_ptr<Entry>>> list = slots_;
        std::weak_ptr<Entry> weak = entry;
        return Connection([list, weak] {
            auto l = list.lock();
            auto e = weak.lock();
            if (!l || !e) return;
            e->live = false;
            std::erase(*l, e);
        });
    }

    // Slots connected during emission are not called; slots disconnected during it are not
    // called either.
    void emit(const Args&... args) const {
        const auto snapshot = *slots_;
        for (const auto& entry : snapshot) {
            if (entry->live) entry->slot(args...);
        }
    }
    void operator()(const Args&... args) const { emit(args...); }

    std::size_t size() const { return slots_->size(); }

private:
    struct Entry {
        Slot slot;
        bool live;
    };
    std::shared_ptr<std::vector<std::shared_ptr<Entry>>> slots_ =
        std::make_shared<std::vector<std::shared_ptr<Entry>>>();
};

template <class T>
class Observable {
public:
    Observable() = default;
    explicit Observable(T value) : value_(std::move(value)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& get() const { return value_; }
    const T& operator()() const { return value_; }
    const T* operator->() const { return &value_; }

    // Stores the value; notifies only when it differs from the stored one.
    void set(T value) {
        const bool changed = !(value_ == value);
        value_ = std::move(value);
        if (changed) changed_.emit(value_);
    }
    Observable& operator=(T value) {
        set(std::move(value));
        return *this;
    }

    // Changes the value in place; always notifies.
    template <class F>
    void mutate(F&& fn) {
        std::forward<F>(fn)(value_);
        changed_.emit(value_);
    }

    // Observing does not change the value: views observe through const references.
    [[nodiscard]] Connection observe(std::function<void(const T&)> fn) const {
        return changed_.connect(std::move(fn));
    }

private:
    T value_{};
    mutable Signal<T> changed_;
};

}  // namespace lark::runtime
