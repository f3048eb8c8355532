// Errors and cancellation shared by every engine.
//
// EngineError: any fault an engine reports (a malformed model file, a shape that does not fit).
//   The message names the file and the fault; adapters turn it into their port's error.
// StopFlag: set from another thread to ask a long call (a layer loop, a token loop) to end;
//   the engine calls throwIfSet() between steps, which throws Stopped.
// readingFile: runs one step of a load so that a standard exception other than the engine's own
//   (memory exhausted by sizes a file claims, a length error) becomes an error naming the file.
#pragma once

#include <atomic>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace lark::engines {

class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Stopped : public std::runtime_error {
public:
    Stopped() : std::runtime_error("stopped") {}
};

class StopFlag {
public:
    void set() noexcept { stop_.store(true, std::memory_order_relaxed); }
    void clear() noexcept { stop_.store(false, std::memory_order_relaxed); }
    bool isSet() const noexcept { return stop_.load(std::memory_order_relaxed); }
    void throwIfSet() const {
        if (isSet()) throw Stopped{};
    }

private:
    std::atomic<bool> stop_{false};
};

template <class Error = EngineError, class Step>
auto readingFile(const std::string& file, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const EngineError&) {
        throw;
    } catch (const Stopped&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Error(file + ": not enough memory to read it");
    } catch (const std::exception& e) {
        throw Error(file + ": cannot be read (" + e.what() + ")");
    }
}

}  // namespace lark::engines
