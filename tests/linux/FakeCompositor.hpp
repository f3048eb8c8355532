#pragma once
// A Wayland server for tests: it listens on a socket in a folder of its own and advertises the
// globals it is given (interface name and version, nothing behind them), serving clients on a
// thread until it is destroyed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct wl_display;
struct wl_interface;

namespace lark::test {

class FakeCompositor {
public:
    explicit FakeCompositor(std::vector<std::pair<std::string, std::uint32_t>> globals);
    ~FakeCompositor();
    FakeCompositor(const FakeCompositor&) = delete;
    FakeCompositor& operator=(const FakeCompositor&) = delete;

    // The socket's absolute path, for wl_display_connect.
    std::string socket() const { return socket_.string(); }

private:
    std::filesystem::path folder_;
    std::filesystem::path socket_;
    std::vector<std::unique_ptr<wl_interface>> interfaces_;
    std::vector<std::string> names_;
    wl_display* display_ = nullptr;
    std::thread thread_;
};

}  // namespace lark::test
