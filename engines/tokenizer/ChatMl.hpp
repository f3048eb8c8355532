#pragma once
// The ChatML prompt format of the Qwen models:
//   <|im_start|>system\n{instruction}<|im_end|>\n<|im_start|>user\n{text}<|im_end|>\n
//   <|im_start|>assistant\n                                  (the generation prompt)
// It is what the models' own chat templates render for system, user and assistant messages.

#include <string>
#include <vector>

namespace lark::engines {

struct ChatMessage {
    std::string role;  // "system", "user" or "assistant"
    std::string content;
};

// `<|im_start|>{role}\n{content}<|im_end|>\n` per message, then `<|im_start|>assistant\n` when a
// generation prompt is asked for. Any other role throws TokenizerError.
std::string renderChatMl(const std::vector<ChatMessage>& messages, bool addGenerationPrompt = true);

}  // namespace lark::engines
