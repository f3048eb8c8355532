#pragma once
// The eight fixed ways to rewrite a selection, with their titles and the instruction the
// language model receives. Identified in lists by the case name; never stored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/SpeechChoice.hpp"

namespace lark {

enum class RewriteAction : std::uint8_t {
    improve, shorten, expand, professional, casual, bullets, tasks, translate
};

// The title in the interface language.
std::string title(RewriteAction action);
// What the language model is asked to do, in English whatever the interface language. Only
// `translate` uses the target, naming it by its shown name.
std::string instruction(RewriteAction action, SpeechChoice target);

std::string_view caseName(RewriteAction action);
std::optional<RewriteAction> rewriteActionNamed(std::string_view name);
std::span<const RewriteAction> allRewriteActions();

}  // namespace lark
