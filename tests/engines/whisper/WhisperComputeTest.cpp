#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engines/compute/PreparedMatmul.hpp"
#include "engines/whisper/AudioEncoder.hpp"
#include "engines/whisper/LogMelSpectrogram.hpp"
#include "engines/whisper/TextDecoder.hpp"
#include "engines/whisper/WhisperModel.hpp"
#include "tests/engines/compute/KernelPaths.hpp"
#include "tests/support/TinyWhisper.hpp"

using namespace lark::engines;
using namespace lark::engines::whisper;
using namespace lark::engines::whisper::testing;

namespace {

// One tiny model for the suite: 128 mels, 3000 frames, 1500 positions, 448 cache positions and
// 51866 tokens as the real one; width 128 (2 heads), 2 + 2 layers, FFN 256.
class WhisperCompute : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder;
        writeTinyModel(folder_->path());
        pool_ = new ComputePool(2);
        const ScopedMatmulPrecision fp32(MatmulPrecision::F32);  // each precision's test loads its own
        model_ = WhisperModel::load(folder_->path(), *pool_).release();
    }
    static void TearDownTestSuite() {
        delete model_;
        delete pool_;
        delete folder_;
    }
    static std::vector<float> reference(const std::string& command, std::span<const float> input,
                                        const std::vector<std::string>& extra = {}) {
        TemporaryFolder scratch;
        writeFloats(scratch.path() / "in.f32", input);
        std::vector<std::string> arguments{command, folder_->path().string(), (scratch.path() / "in.f32").string(),
                                           (scratch.path() / "out.f32").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        runTinyWhisper(arguments);
        return readFloats(scratch.path() / "out.f32");
    }
    // The engine's log-mel as the reference lays it out: [128 bins][3000 frames].
    static std::vector<float> binMajor(const LogMel& mel) {
        std::vector<float> out(mel.values.size());
        for (std::size_t b = 0; b < WhisperGeometry::melBins; ++b)
            for (std::size_t f = 0; f < WhisperGeometry::frames; ++f) out[b * WhisperGeometry::frames + f] = mel.at(b, f);
        return out;
    }

    static TemporaryFolder* folder_;
    static WhisperModel* model_;
    static ComputePool* pool_;
};
TemporaryFolder* WhisperCompute::folder_ = nullptr;
WhisperModel* WhisperCompute::model_ = nullptr;
ComputePool* WhisperCompute::pool_ = nullptr;

}  // namespace

TEST_F(WhisperCompute, LogMelMatchesTheStftReferenceForSpeechAndSilence) {
    auto speech = spokenSamples("The quick brown fox jumps over the lazy dog.");
    ASSERT_GT(speech.size(), 16000u);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (auto& s : speech) s += noise(random);

    // Against the model's own fp16 DFT matrices the engine is exact to float rounding; against
    // torch.stft (exact cosines) the matrices' fp16 rounding shows in the quietest bins only.
    const auto mel = binMajor(logMelSpectrogram(*model_, speech, *pool_));
    EXPECT_LT(largestDifference(mel, reference("mel-blobs", speech)), 1e-4);
    const auto stft = reference("mel", speech);
    EXPECT_LT(largestDifference(mel, stft), 2e-2);
    double total = 0;
    for (std::size_t i = 0; i < mel.size(); ++i) total += std::abs(mel[i] - stft[i]);
    EXPECT_LT(total / static_cast<double>(mel.size()), 1e-3);

    // Silence: the 2^-24 epsilon gives log10(2^-24) = -7.22 everywhere, (x + 4) / 4 = -0.806.
    const std::vector<float> silence(48000, 0.0f);
    const auto quiet = logMelSpectrogram(*model_, silence, *pool_);
    EXPECT_LT(largestDifference(binMajor(quiet), reference("mel", silence)), 1e-5);
    EXPECT_NEAR(quiet.at(0, 0), (-24 * std::log10(2.0) + 4) / 4, 1e-5);
    EXPECT_NEAR(quiet.at(127, 2999), quiet.at(0, 0), 1e-6);
}

TEST_F(WhisperCompute, EncoderMatchesTheOriginalFormulation) {
    const auto speech = spokenSamples("Hello there.");
    const auto mel = logMelSpectrogram(*model_, speech, *pool_);
    StopFlag stop;
    const auto encoded = AudioEncoder(*model_, *pool_).forward(mel, stop);
    ASSERT_EQ(encoded.rows, 1500u);
    ASSERT_EQ(encoded.width, 128u);
    EXPECT_LT(relativeError(encoded.values, reference("encode", binMajor(mel))), 1e-4);
}

// Both precisions this machine has (bf16 where oneDNN implements it) against the reference, on
// every kernel path (with bf16 weights the AVX-512 path with BF16 runs attention in bf16 too,
// the others in fp32), the whole window and a live pass. bf16 keeps 8 bits of mantissa: each
// operand is off by up to 2^-9 relative, the products' errors partly cancel over k, and two
// layers and the norms carry them to about 0.5 % of the output; 2e-2 leaves room without hiding
// a wrong product (those give 30 % and more).
TEST_F(WhisperCompute, EncoderAndDecoderMatchTheReferenceInEveryPrecision) {
    std::vector<std::pair<MatmulPrecision, double>> precisions{{MatmulPrecision::F32, 1e-4}};
    if (bf16MatmulAvailable()) precisions.emplace_back(MatmulPrecision::BF16, 2e-2);
    const auto speech = spokenSamples("Hello there.");
    const auto mel = logMelSpectrogram(*model_, speech, *pool_);
    const auto expected = reference("encode", binMajor(mel));
    const std::size_t positions = livePositions(speech.size());
    std::vector<float> sliced(WhisperGeometry::melBins * 2 * positions);
    for (std::size_t b = 0; b < WhisperGeometry::melBins; ++b)
        for (std::size_t f = 0; f < 2 * positions; ++f) sliced[b * 2 * positions + f] = mel.at(b, f);
    const auto expectedLive = reference("encode", sliced);
    for (const auto& [precision, tolerance] : precisions) {
        SCOPED_TRACE(std::string(matmulPrecisionName(precision)));
        const ScopedMatmulPrecision forced(precision);
        const auto model = WhisperModel::load(folder_->path(), *pool_);
        ASSERT_EQ(model->prepared().encoder.front().fc1.precision(), precision);
        StopFlag stop;
        AudioEncoder encoder(*model, *pool_);
        // the decoder's cross-attention keys and values are prepared products too (and bf16
        // ones where the encoder's attention is bf16)
        TextDecoder decoder(*model, *pool_);
        Activations window(1500, 128);
        window.values = expected;
        const auto want = reference("decode", expected, {"50258"});
        lark::engines::test::onEveryKernelPath([&](KernelPath) {
            EXPECT_LT(relativeError(encoder.forward(mel, stop, positions).values, expectedLive), tolerance);
            EXPECT_LT(relativeError(encoder.forward(mel, stop).values, expected), tolerance);
            decoder.listen(window);
            EXPECT_LT(relativeError(decoder.next(50258), want), tolerance);
        });
    }
}

// A live pass over a short input is the model run on that input's first frames alone: the
// reference encoder on the sliced log-mel, with its positional table sliced to match.
TEST_F(WhisperCompute, ALivePassEqualsTheReferenceOnTheSlicedInput) {
    const auto speech = spokenSamples("Hi.");
    const auto mel = logMelSpectrogram(*model_, speech, *pool_);
    const std::size_t positions = livePositions(speech.size());
    ASSERT_EQ(positions % 64, 0u);
    ASSERT_GE(positions * 320, speech.size() + 16000);  // the audio and a margin of 1 s
    ASSERT_LT(positions, 1500u);
    std::vector<float> sliced(WhisperGeometry::melBins * 2 * positions);
    for (std::size_t b = 0; b < WhisperGeometry::melBins; ++b)
        for (std::size_t f = 0; f < 2 * positions; ++f) sliced[b * 2 * positions + f] = mel.at(b, f);
    StopFlag stop;
    AudioEncoder encoder(*model_, *pool_);
    const auto live = encoder.forward(mel, stop, positions);
    ASSERT_EQ(live.rows, positions);
    EXPECT_LT(relativeError(live.values, reference("encode", sliced)), 1e-4);
    // the same encoder's full pass afterwards is the whole window's, untouched by the live one
    const auto& full = encoder.forward(mel, stop);
    ASSERT_EQ(full.rows, 1500u);
    EXPECT_LT(relativeError(full.values, reference("encode", binMajor(mel))), 1e-4);
}

TEST(WhisperLivePositions, CoverTheAudioAndASecondInWholeBlocks) {
    EXPECT_EQ(livePositions(0), 64u);
    EXPECT_EQ(livePositions(16000 * 2), 192u);     // 100 + 50 positions
    EXPECT_EQ(livePositions(16000 * 5), 320u);     // 250 + 50
    EXPECT_EQ(livePositions(16000 * 5 + 1), 320u);
    EXPECT_EQ(livePositions(16000 * 27), 1408u);   // 1350 + 50
    EXPECT_EQ(livePositions(16000 * 29), 1500u);   // 1450 + 50 rounds past the window
    EXPECT_EQ(livePositions(16000 * 40), 1500u);
}

TEST_F(WhisperCompute, EncoderStopsWithinTheLayerItWasStoppedIn) {
    LogMel mel;
    mel.values.assign(WhisperGeometry::frames * WhisperGeometry::melBins, 0.0f);
    StopFlag stop;
    AudioEncoder encoder(*model_, *pool_);
    std::vector<std::size_t> finished;
    encoder.observeLayers([&](std::size_t layer) {
        finished.push_back(layer);
        stop.set();  // asked while the second layer has not begun
    });
    EXPECT_THROW(encoder.forward(mel, stop), Stopped);
    EXPECT_EQ(finished, std::vector<std::size_t>{0});
    finished.clear();
    EXPECT_THROW(encoder.forward(mel, stop), Stopped);  // a set flag stops before any work
    EXPECT_TRUE(finished.empty());
    stop.clear();
    EXPECT_THROW(encoder.forward(mel, stop, 1501), EngineError);
}

// Each step's logits from the cache equal the logits of a full recomputation of the sequence:
// positions, the causal cache and the reused cross-attention keys and values all show here.
TEST_F(WhisperCompute, CachedDecoderStepsMatchAFullRecomputation) {
    std::mt19937 random(3);
    std::normal_distribution<float> normal;
    Activations encoded(1500, 128);
    for (auto& v : encoded.values) v = normal(random);
    std::vector<int> tokens{50258, 50259, 50360, 50364};
    std::uniform_int_distribution<int> pick(0, 50256);
    while (tokens.size() < 40) tokens.push_back(pick(random));

    std::vector<std::string> ids;
    for (const int t : tokens) ids.push_back(std::to_string(t));
    const auto expected = reference("decode", encoded.values, ids);
    ASSERT_EQ(expected.size(), tokens.size() * WhisperGeometry::vocabulary);

    TextDecoder decoder(*model_, *pool_);
    decoder.listen(encoded);
    for (int round = 0; round < 2; ++round) {  // a restart decodes the same again (the fallback's path)
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const auto logits = decoder.next(tokens[i]);
            const std::span<const float> want(expected.data() + i * WhisperGeometry::vocabulary, WhisperGeometry::vocabulary);
            ASSERT_LT(relativeError(logits, want), 1e-4) << "step " << i << " round " << round;
        }
        EXPECT_EQ(decoder.position(), 40);
        decoder.restart();
    }
}

// A compressed model's encoder weights are expanded at load, prepared, then given up: its views
// are emptied, the decoder's stay, and the encoder computes what the same weights stored dense do.
TEST(WhisperPreparedModel, GivesUpTheExpandedEncoderWeightsOncePrepared) {
    TemporaryFolder folder;
    writeTinyModel(folder.path() / "dense", {"--palettise", "dense"});
    writeTinyModel(folder.path() / "compressed", {"--palettise", "compressed"});
    ComputePool pool(2);
    const ScopedMatmulPrecision fp32(MatmulPrecision::F32);
    const auto dense = WhisperModel::load(folder.path() / "dense", pool);
    const auto compressed = WhisperModel::load(folder.path() / "compressed", pool);
    EXPECT_EQ(compressed->encoder().layers[0].attention.query.weight.rank(), 0u);  // compressed: given up
    EXPECT_EQ(compressed->encoder().layers[0].attention.key.weight.rank(), 0u);    // stored dense: its copy too
    EXPECT_EQ(compressed->decoder().tokens.rank(), 2u);  // read by every token: kept
    LogMel mel;
    mel.values.assign(WhisperGeometry::frames * WhisperGeometry::melBins, 0.25f);
    StopFlag stop;
    AudioEncoder a(*dense, pool), b(*compressed, pool);
    EXPECT_EQ(a.forward(mel, stop, 128).values, b.forward(mel, stop, 128).values);
}
