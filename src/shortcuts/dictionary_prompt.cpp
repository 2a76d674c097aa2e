#include "shortcuts/dictionary_prompt.h"

#include <string_view>
#include <vector>

namespace murenta {

std::string dictionary_prompt_text(std::span<const std::string> words) {
    constexpr std::string_view separator = ", ";
    // Walks back from the end so that only the words that are kept are
    // looked at again; a 10 MB word or 10,000 words cost one pass.
    std::vector<std::string_view> kept;
    std::size_t size = 0;
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        const std::string_view word = *it;
        if (word.empty() || word.size() > kPromptWordBytes || word.find('\0') != std::string_view::npos) continue;
        const std::size_t grown = size + word.size() + (kept.empty() ? 0 : separator.size());
        if (grown > kPromptBytes) break;
        kept.push_back(word);
        size = grown;
    }
    std::string prompt;
    prompt.reserve(size);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (it != kept.rbegin()) prompt += separator;
        prompt += *it;
    }
    return prompt;
}

}  // namespace murenta
