#pragma once
// Short questions to the PulseAudio server, each on a connection of its own that ends with the
// answer: whether the server answers at all, and whether the default sink has a monitor source
// (what system-audio capture records).

#include <chrono>

namespace lark::linux_ {

// Whether a PulseAudio server accepts a connection within `limit` (no server is spawned).
bool pulseServerAnswers(std::chrono::milliseconds limit = std::chrono::milliseconds(500));
// Whether the server knows the default sink's monitor source ("@DEFAULT_MONITOR@").
bool defaultSinkMonitorExists(std::chrono::milliseconds limit = std::chrono::milliseconds(500));

}  // namespace lark::linux_
