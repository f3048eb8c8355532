#pragma once
// Samples for the dictation tests (16 kHz mono): a tone loud enough to count as speech, and
// silence.

#include <cmath>
#include <cstddef>
#include <vector>

namespace lark::test {

inline std::vector<float> tone(double secondsLong) {
    std::vector<float> s(static_cast<std::size_t>(secondsLong * 16000));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(static_cast<float>(i) * 0.1f);
    return s;
}

inline std::vector<float> silence(double secondsLong) {
    return std::vector<float>(static_cast<std::size_t>(secondsLong * 16000), 0.0f);
}

}  // namespace lark::test
