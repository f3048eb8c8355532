/*
 * Joins the messages in the order given into one prompt string; the first unsupported role throws,
 * so a partial prompt is never returned.
 */
#include "engines/tokenizer/ChatMl.hpp"

#include "engines/tokenizer/BpeTokenizer.hpp"

namespace lark::engines {

std::string renderChatMl(const std::vector<ChatMessage>& messages, bool addGenerationPrompt) {
    std::string prompt;
    for (const ChatMessage& m : messages) {
        if (m.role != "system" && m.role != "user" && m.role != "assistant") {
            throw TokenizerError("ChatML has no role \"" + m.role +
                                 "\": only system, user and assistant messages are rendered");
        }
        prompt += "<|im_start|>";
        prompt += m.role;
        prompt += '\n';
        prompt += m.content;
        prompt += "<|im_end|>\n";
    }
    // No end marker follows, so the model's output continues as the assistant's message.
    if (addGenerationPrompt) prompt += "<|im_start|>assistant\n";
    return prompt;
}

}  // namespace lark::engines
