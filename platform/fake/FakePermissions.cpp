/*
 * Answers permission checks from public flags and records each check or request before acting on
 * it. Requests may change those flags first, so later checks see the outcome. Microphone answers
 * go through a held list, delivered at once or when the test asks.
 */
#include "platform/fake/FakePermissions.hpp"

#include <algorithm>

namespace lark::fake {

using platform::MicrophoneAuthorization;

int FakePermissions::count(const std::string& event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
}

MicrophoneAuthorization FakePermissions::microphoneAuthorization() {
    events.push_back("microphone?");
    return microphone;
}

void FakePermissions::requestMicrophoneAccess(std::function<void(bool)> completion) {
    events.push_back("microphone request");
    // A request settles only an undecided state: once denied, it stays denied even if
    // microphoneRequestGrants is true.
    if (microphone == MicrophoneAuthorization::notDetermined) {
        microphone = microphoneRequestGrants ? MicrophoneAuthorization::authorized
                                             : MicrophoneAuthorization::denied;
    }
    heldAnswers_.push_back(std::move(completion));
    if (!answerMicrophoneLater) answerMicrophone();
}

void FakePermissions::answerMicrophone() {
    // The list is emptied before the callbacks run, so one that requests access again adds to a
    // fresh list and doesn't disturb this loop.
    auto answers = std::move(heldAnswers_);
    heldAnswers_.clear();
    // The state is read at delivery, so a change made while the answers were held counts.
    for (auto& answer : answers) answer(microphone == MicrophoneAuthorization::authorized);
}

bool FakePermissions::isAccessibilityTrusted(bool prompt) {
    events.push_back(prompt ? "accessibility prompt" : "accessibility?");
    if (prompt && accessibilityPromptGrants) accessibilityTrusted = true;
    return accessibilityTrusted;
}

bool FakePermissions::listenEventAccess() {
    events.push_back("listen?");
    return listenEvents;
}

bool FakePermissions::requestListenEventAccess() {
    events.push_back("listen request");
    if (listenEventRequestGrants) listenEvents = true;
    return listenEvents;
}

bool FakePermissions::screenCaptureAccess() {
    events.push_back("screen?");
    return screenCapture;
}

bool FakePermissions::requestScreenCaptureAccess() {
    events.push_back("screen request");
    if (screenCaptureRequestGrants) screenCapture = true;
    return screenCapture;
}

}  // namespace lark::fake
