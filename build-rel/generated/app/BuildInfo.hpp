#pragma once
// Generated at configure time: what the bundle says about itself.
namespace lark::build {
inline constexpr const char* bundleIdentifier = "app.larkscriber.mac";
inline constexpr const char* shortVersion = "1.0.0";
inline constexpr const char* updateSigningKey = "";
}  // namespace lark::build
