/*
 * Answers permission questions by probing the system anew on every call, without caching a result.
 * Requests go through the same probes as the plain checks.
 */
#include "platform/linux/LinuxPermissions.hpp"

#include "platform/linux/AccessibilityBus.hpp"
#include "platform/linux/X11Desktop.hpp"

namespace lark::linux_ {

using platform::MicrophoneAuthorization;

MicrophoneAuthorization LinuxPermissions::microphoneAuthorization() {
    return microphone_.available() ? MicrophoneAuthorization::authorized
                                : MicrophoneAuthorization::denied;
}

void LinuxPermissions::requestMicrophoneAccess(std::function<void(bool)> completion) {
    // The completion runs on the caller's thread, before this returns.
    completion(microphoneAuthorization() == MicrophoneAuthorization::authorized);
}

bool LinuxPermissions::isAccessibilityTrusted(bool prompt) {
    if (accessibilityBusEnabled()) return true;
    // Without prompt the switch is left alone and the answer is false.
    return prompt && enableAccessibilityBus();
}

bool LinuxPermissions::listenEventAccess() {
    // A check set through useKeyAccess takes the place of the X11 probe entirely.
    return keyAccess_ ? keyAccess_() : X11Desktop::xinputReachable();
}

bool LinuxPermissions::requestListenEventAccess() { return listenEventAccess(); }

bool LinuxPermissions::screenCaptureAccess() { return systemAudio_.available(); }

bool LinuxPermissions::requestScreenCaptureAccess() { return screenCaptureAccess(); }

}  // namespace lark::linux_
