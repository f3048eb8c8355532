// The whole clean-up of a finished dictation: self-corrections, fillers, spacing, trimming and a
// 200-entry dictionary, on a 2,000-word transcript. Reported per 100 words.

#include <benchmark/benchmark.h>

#include <string>

#include "dictation/CustomDictionary.hpp"
#include "dictation/DictationCleanup.hpp"

namespace {

// 20 words per sentence, with fillers, a correction, a dictionary word and punctuation to tidy.
std::string transcript(int words) {
    static const char* const sentences[] = {
        "So äh we meet at the office on Monday , no on Tuesday and talk about term17 ähm plans ",
        "Ich glaube nicht am Montag, sondern am Dienstag kommt der Bericht zu term42 zurück um ",
        "The results look fine uh and the team agrees that term99 should ship before the summer ",
        "Wir haben hm das Konzept für term3 fertig , und die nächsten Schritte sind schon klar . ",
    };
    std::string text;
    for (int i = 0; i < words / 20; ++i) text += sentences[i % 4];
    return text;
}

lark::CustomDictionary dictionary(int size) {
    lark::CustomDictionary d;
    for (int i = 0; i < size; ++i) {
        d.entries.push_back({lark::Uuid::random(), "term" + std::to_string(i),
                             "Term " + std::to_string(i)});
    }
    return d;
}

void CleanupChain(benchmark::State& state) {
    constexpr int kWords = 2000;
    const auto text = transcript(kWords);
    const auto dict = dictionary(200);
    benchmark::DoNotOptimize(lark::DictationCleanup::cleanUp(text, dict));  // compile patterns
    for (auto _ : state) {
        benchmark::DoNotOptimize(lark::DictationCleanup::cleanUp(text, dict));
    }
    // Items are hundreds of words: the time per item is the time per 100 words.
    state.SetItemsProcessed(state.iterations() * (kWords / 100));
}
BENCHMARK(CleanupChain)->Unit(benchmark::kMicrosecond);

}  // namespace
