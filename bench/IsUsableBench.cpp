// How long a flow's question "may I load this model now?" takes on a fully installed models
// folder with the published sizes. The files are sparse: only their sizes are real.
#include <benchmark/benchmark.h>

#include "models/ModelDownloadManager.hpp"
#include "platform/fake/FakeHttpClient.hpp"
#include "platform/fake/FakeProcessLauncher.hpp"
#include "platform/fake/FakeSpeechToolkit.hpp"
#include "runtime/TestLoop.hpp"
#include "tests/support/ModelFiles.hpp"
#include "tests/support/TempHome.hpp"

namespace {

using namespace lark;

// Members are built in this order and destroyed in reverse: the manager is given the loop and the
// fakes, so it stays last, built after them and gone before them.
struct InstalledLayout {
    test::TempHome home;
    runtime::TestLoop loop;
    fake::FakeHttpClient http;
    fake::FakeProcessLauncher launcher;
    fake::FakeSpeechToolkit toolkit;
    ModelDownloadManager manager{runtime::Runtime{loop, loop.pool(), loop}, "https://hub.test/",
                                 ModelDownloadManager::Ports{http, launcher, toolkit}, [] {
                                     // Names the variant that the constructor places on disk, once
                                     // with the openai_whisper- prefix and once without; change
                                     // all three together.
                                     return WhisperDeviceRecommendation{
                                         {"openai_whisper-large-v3-v20240930_turbo"},
                                         "large-v3-v20240930_turbo"};
                                 }};

    InstalledLayout() {
        const auto& tables = ModelFileTables::standard();
        const auto root = ModelDownloadManager::modelsDirectory();
        test::placeWhisper(root / ModelCatalog::whisperFolderName, tables,
                           "large-v3-v20240930_turbo");
        test::placeFiles(root / ModelCatalog::qwenFolderName, tables.qwen);
        // Loads only after both models' files are in place, so the manager starts from the
        // finished folder.
        manager.load();
    }
};

void isUsable(benchmark::State& state, ModelID id) {
    InstalledLayout layout;
    // Asked once before timing, so that a layout the manager rejects ends in an error instead of a
    // figure for the wrong answer. Building the layout also stays outside the timed loop.
    if (!layout.manager.isUsable(id)) {
        state.SkipWithError("the layout is not installed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(layout.manager.isUsable(id));
}

BENCHMARK_CAPTURE(isUsable, whisper, ModelID::whisper);
BENCHMARK_CAPTURE(isUsable, qwen, ModelID::qwen);

}  // namespace
