#pragma once
// The system permissions dictation needs, as the application asks for them: the microphone,
// trust for the accessibility interface, listening to key events (Input Monitoring) and
// capturing the system's sound (screen capture). Each has a check without a prompt and a
// request that may prompt the user.

#include <functional>

namespace lark::platform {

enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

class Permissions {
public:
    virtual ~Permissions() = default;

    // The microphone's authorisation, without asking the user.
    virtual MicrophoneAuthorization microphoneAuthorization() = 0;
    // Asks for microphone access (the system may prompt); `completion` receives whether access
    // is granted, exactly once, on any thread.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;

    // Whether this process is trusted to read and write other applications' text. With
    // `prompt`, a process that is not trusted asks the system to let it be (the answer may come
    // later); the result is the trust as it stands after the request.
    virtual bool isAccessibilityTrusted(bool prompt) = 0;

    // Whether key events of every application can be listened to, without a prompt.
    virtual bool listenEventAccess() = 0;
    // Asks for that access (the system may prompt); returns whether it is granted now.
    virtual bool requestListenEventAccess() = 0;

    // Whether the system's sound can be captured, without a prompt.
    virtual bool screenCaptureAccess() = 0;
    // Asks for that access (the system may prompt); returns whether it is granted now.
    virtual bool requestScreenCaptureAccess() = 0;
};

}  // namespace lark::platform
