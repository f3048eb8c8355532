#pragma once
// The capsule's surface on layer-shell compositors: our larkscriber-capsule program, started on
// first use with one end of a socket pair (platform/linux/CapsuleProtocol.hpp), shows the frames
// on an overlay layer surface. Frames travel through a shared memory image; a frame is painted
// only after the host has taken the previous one, so a slow host slows the capsule and never
// the application. The host ends when this object closes its end (and is reaped here).

#include <QImage>
#include <QSocketNotifier>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/CapsuleSurface.hpp"

namespace lark::linux_ {

class LayerShellCapsule final : public ui::CapsuleSurface {
public:
    // `host`: the larkscriber-capsule program (installed beside larkscriber).
    explicit LayerShellCapsule(std::filesystem::path host);
    ~LayerShellCapsule() override;
    LayerShellCapsule(const LayerShellCapsule&) = delete;
    LayerShellCapsule& operator=(const LayerShellCapsule&) = delete;

    // How long the host has to say it is ready before it counts as failed.
    static constexpr int readyTimeoutMs = 5000;

    void open(QSize size, int bottomMargin) override;
    bool canPresent() const override;
    QImage& canvas() override { return canvas_; }
    void present(const QRect& input) override;
    void withdraw() override;

    // Closes our end; the host ends by itself, and is reaped (killed after a grace period).
    void close();

    // The host's process while it runs (0 before and after).
    pid_t hostProcess() const { return pid_; }
    bool hostReady() const { return ready_; }
    // The wait status of the host that ran last, once it has ended.
    std::optional<int> hostExit() const { return exit_; }
    // What the host reports once a frame is on its surface.
    struct Drawn {
        std::uint32_t serial;
        QSize size;
        bool layerSurface;
    };
    std::function<void(const Drawn&)> drawn;
    std::uint32_t lastSerial() const { return serial_; }

private:
    bool start();
    void read();
    void readReports();
    void end(ui::CapsuleAbsence reason);
    void releaseCanvas();
    bool sendCanvas(QSize size, int bottomMargin);

    std::filesystem::path host_;
    int socket_ = -1;
    pid_t pid_ = 0;
    std::optional<int> exit_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool ready_ = false;
    bool reading_ = false;  // inside a call of the notifier or its timer
    bool ended_ = false;
    bool awaitingTake_ = false;
    std::uint32_t serial_ = 0;
    // the shared image
    int memory_ = -1;
    void* map_ = nullptr;
    std::size_t mapSize_ = 0;
    QImage canvas_;
    QSize size_;
    int margin_ = -1;
};

}  // namespace lark::linux_
