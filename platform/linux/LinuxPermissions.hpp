#pragma once
// What the permissions mean on a Linux X11 desktop, where no one grants them one by one:
// - microphone: the PulseAudio server answers;
// - accessibility trust: the desktop's accessibility switch is on (the prompt turns it on);
// - listening to key events: an X11 display with XInput 2.2 is reachable (a Wayland session says
//   through useKeyAccess how its keys are heard);
// - capturing the system's sound: the default sink has a monitor source.
// A request checks again; nothing here opens a dialog.

#include <functional>

#include "platform/AudioInput.hpp"
#include "platform/Permissions.hpp"
#include "platform/SystemAudioSource.hpp"

namespace lark::linux_ {

class LinuxPermissions final : public platform::Permissions {
public:
    // The sound checks are the capture adapters' own.
    LinuxPermissions(platform::AudioInput& microphone, platform::SystemAudioSource& systemAudio)
        : microphone_(microphone), systemAudio_(systemAudio) {}

    platform::MicrophoneAuthorization microphoneAuthorization() override;
    void requestMicrophoneAccess(std::function<void(bool)> completion) override;
    bool isAccessibilityTrusted(bool prompt) override;
    bool listenEventAccess() override;
    bool requestListenEventAccess() override;
    bool screenCaptureAccess() override;
    bool requestScreenCaptureAccess() override;

    // Replaces the X11 check of listening to key events (a session whose keys come another way).
    void useKeyAccess(std::function<bool()> check) { keyAccess_ = std::move(check); }

private:
    std::function<bool()> keyAccess_;
    platform::AudioInput& microphone_;
    platform::SystemAudioSource& systemAudio_;
};

}  // namespace lark::linux_
