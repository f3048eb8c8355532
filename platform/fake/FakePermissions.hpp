#pragma once
// Permissions that a test grants and revokes, with a record of every check and request.

#include <functional>
#include <string>
#include <vector>

#include "platform/Permissions.hpp"

namespace lark::fake {

class FakePermissions final : public platform::Permissions {
public:
    platform::MicrophoneAuthorization microphone = platform::MicrophoneAuthorization::notDetermined;
    bool microphoneRequestGrants = true;  // the user's answer to the microphone prompt
    bool answerMicrophoneLater = false;   // keep the answer until answerMicrophone()
    bool accessibilityTrusted = false;
    bool accessibilityPromptGrants = false;  // whether the prompt trusts the process at once
    bool listenEvents = false;
    bool listenEventRequestGrants = false;
    bool screenCapture = false;
    bool screenCaptureRequestGrants = false;

    // "microphone?", "microphone request", "accessibility?", "accessibility prompt",
    // "listen?", "listen request", "screen?", "screen request"
    std::vector<std::string> events;
    int count(const std::string& event) const;

    // Delivers the held microphone answers (from this thread).
    void answerMicrophone();

    platform::MicrophoneAuthorization microphoneAuthorization() override;
    void requestMicrophoneAccess(std::function<void(bool)> completion) override;
    bool isAccessibilityTrusted(bool prompt) override;
    bool listenEventAccess() override;
    bool requestListenEventAccess() override;
    bool screenCaptureAccess() override;
    bool requestScreenCaptureAccess() override;

private:
    std::vector<std::function<void(bool)>> heldAnswers_;
};

}  // namespace lark::fake
