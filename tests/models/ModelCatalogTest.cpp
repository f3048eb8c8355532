/*
 * Checks the model catalogue: which Whisper variant it prefers, what it calls the models, where
 * their files belong, and when they count as installed, stale or deleted. The fixture supplies a
 * temporary home, a fake speech toolkit and a recommendation that a test may change at any time.
 * Most tests place files of given sizes, ask the catalogue, change one thing and ask again. Since
 * the catalogue calls back for the recommendation, such a change reaches it without a new object.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/AppFolders.hpp"
#include "models/ModelCatalog.hpp"
#include "platform/fake/FakeSpeechToolkit.hpp"
#include "tests/support/ModelFiles.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/support/TempHome.hpp"

using namespace lark;
namespace fs = std::filesystem;

namespace {

// Both names stand without the prefix "openai_whisper-", which is how the catalogue returns a
// matching variant; the tests add the prefix where a folder or a supported name carries it.
const std::string turbo = "large-v3-v20240930_turbo";
const std::string compact = "large-v3-v20240930_626MB";

// A private models folder, a recommendation the test sets and a catalogue over them.
class ModelCatalogTest : public ::testing::Test {
protected:
    // The defaults describe a computer that runs the turbo variant; a test for another one
    // overwrites the recommendation.
    ModelCatalogTest() {
        recommendation.supported = {"openai_whisper-" + turbo};
        recommendation.defaultVariant = turbo;
    }

    // Created at the first call and then kept, so a test can set the locale or the recommendation
    // before the catalogue exists. The function passed in reads the member afresh on each call,
    // which is why later changes count.
    ModelCatalog& catalog() {
        if (!catalog_) {
            catalog_.emplace([this] { return recommendation; }, toolkit);
        }
        return *catalog_;
    }

    fs::path root() const { return folders::models(); }
    fs::path whisperBase() const { return root() / "Whisper"; }

    // Sparse files of exactly the listed sizes: nothing is really written.
    static void place(const fs::path& folder, const ExpectedFiles& files) {
        test::placeFiles(folder, files);
    }
    static void placeFile(const fs::path& path, std::int64_t size) { test::placeFile(path, size); }
    // Places the variant together with the tokenizer files, so Whisper counts as installed
    // afterwards.
    void placeWhisper(const std::string& variant) {
        test::placeWhisper(whisperBase(), ModelFileTables::standard(), variant);
    }

    // Declared first and so destroyed last: the home has to exist before a path is asked for and
    // remain until the catalogue is gone.
    test::TempHome home;
    fake::FakeSpeechToolkit toolkit;
    WhisperDeviceRecommendation recommendation;

private:
    std::optional<ModelCatalog> catalog_;
};

// Gives -1 for a path that is not in the table, which cannot be mistaken for a real size.
std::int64_t sizeOf(const ExpectedFiles& files, const std::string& path) {
    for (const auto& f : files) {
        if (f.path == path) return f.size;
    }
    return -1;
}

}  // namespace

TEST(ModelID, RawValuesAndOrder) {
    ASSERT_EQ(allModelIDs().size(), 3u);
    EXPECT_EQ(allModelIDs()[0], ModelID::parakeet);
    EXPECT_EQ(allModelIDs()[2], ModelID::qwen);
    // Each identifier must survive the way to its raw value and back.
    for (const auto id : allModelIDs()) EXPECT_EQ(modelIDFromRawValue(rawValue(id)), id);
    EXPECT_EQ(rawValue(ModelID::whisper), "whisper");
    // The match is exact: a capital letter is enough to make the name unknown.
    EXPECT_EQ(modelIDFromRawValue("Whisper"), std::nullopt);
    EXPECT_EQ(modelIDFromRawValue("diarization"), std::nullopt);
}

TEST(ModelState, DownloadingStatesCompareTheirProgress) {
    EXPECT_EQ(ModelState::downloading(0.5), ModelState::downloading(0.5));
    EXPECT_NE(ModelState::downloading(0.5), ModelState::downloading(0.25));
    // A download at 0 has begun and must stay distinct from one that is still waiting.
    EXPECT_NE(ModelState::downloading(0), ModelState::waiting());
    EXPECT_EQ(ModelState::ready(), ModelState::ready());
    EXPECT_NE(ModelState::ready(), ModelState::updateAvailable());
}

// The variant choice, the catalogue name it gives and the size column the variant uses.
TEST_F(ModelCatalogTest, PreferredVariantNameAndSizeColumn) {
    const std::string prefix = "openai_whisper-";
    // The supported list and the fallback go in; the variant, the display name and the encoder's
    // size are expected out. The encoder's size shows which table was chosen, as it differs
    // between the two: 1273974400 for turbo, 421968768 for the 626MB variant. In the case without
    // a match, the turbo name with "_x" after it must not count, so a mere substring is not
    // enough, and the fallback comes back unchanged with its prefix.
    const struct {
        const char* what;
        std::vector<std::string> supported;
        std::string fallback;
        std::string variant;
        const char* name;
        std::int64_t encoderSize;
    } cases[] = {
        {"turbo after 626MB", {prefix + compact, prefix + turbo}, "base", turbo,
         "Whisper Large v3 Turbo", 1273974400},
        {"turbo before 626MB", {prefix + turbo, prefix + compact}, "base", turbo,
         "Whisper Large v3 Turbo", 1273974400},
        {"bare turbo name", {"small", turbo}, "base", turbo, "Whisper Large v3 Turbo", 1273974400},
        {"only 626MB", {"small", prefix + compact}, "base", compact, "Whisper Large v3",
         421968768},
        {"no match: the default with the turbo sizes", {prefix + "small", turbo + "_x"},
         "openai_whisper-small", "openai_whisper-small", "Whisper Large v3", 1273974400},
        {"nothing supported", {}, "", "", "Whisper Large v3", 1273974400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The choice is checked first as a plain function, then through a catalogue that gets the
        // same values from its recommendation.
        EXPECT_EQ(ModelCatalog::preferredWhisperVariant(c.supported, c.fallback), c.variant);

        recommendation = {c.supported, c.fallback};
        // A new catalogue for each case, since the display name is fixed once the entries are
        // built; the shared one would keep the name of the first case.
        ModelCatalog catalog([this] { return recommendation; }, toolkit);
        EXPECT_EQ(catalog.preferredWhisperVariant(), c.variant);
        // The variant itself serves as Whisper's revision, so another preferred variant also means
        // another current revision.
        EXPECT_EQ(catalog.currentRevision(ModelID::whisper), c.variant);
        EXPECT_EQ(catalog.info(ModelID::whisper)->name, c.name);
        const auto& files = catalog.tables().whisperVariantFiles(c.variant);
        EXPECT_EQ(sizeOf(files, "AudioEncoder.mlmodelc/weights/weight.bin"), c.encoderSize);
    }
}

TEST_F(ModelCatalogTest, SizeTablesOfThePublishedModels) {
    const auto& t = ModelFileTables::standard();
    // A name is accepted with or without the prefix: turbo is asked for bare here and the 626MB
    // one with it below.
    EXPECT_EQ(t.whisperVariantFiles(turbo), t.whisperTurbo);
    EXPECT_EQ(t.whisperVariantFiles("openai_whisper-" + compact), t.whisper626MB);
    // The installed check compares exact sizes, so a wrong number here would make a complete
    // download look broken. The order counts too, because files are checked in the order of the
    // table.
    EXPECT_EQ(t.whisperTurbo,
              (ExpectedFiles{{"config.json", 1149},
                             {"AudioEncoder.mlmodelc/weights/weight.bin", 1273974400},
                             {"TextDecoder.mlmodelc/weights/weight.bin", 343933748},
                             {"MelSpectrogram.mlmodelc/weights/weight.bin", 373376},
                             {"MelSpectrogram.mlmodelc/model.mil", 10143},
                             {"MelSpectrogram.mlmodelc/coremldata.bin", 329}}));
    EXPECT_EQ(sizeOf(t.whisper626MB, "TextDecoder.mlmodelc/weights/weight.bin"), 203199860);
    EXPECT_EQ(sizeOf(t.whisper626MB, "MelSpectrogram.mlmodelc/model.mil"), 10143);
    EXPECT_EQ(t.whisperTokenizer,
              (ExpectedFiles{{"tokenizer.json", 2480617}, {"tokenizer_config.json", 282843}}));
    EXPECT_EQ(t.qwen, (ExpectedFiles{{"config.json", 938},
                                     {"model.safetensors", 2263022417},
                                     {"tokenizer.json", 11422654},
                                     {"tokenizer_config.json", 5440}}));
}

TEST_F(ModelCatalogTest, CatalogueIsBuiltOnceInTheLanguageOfThatMoment) {
    test::ScopedLocale de("de_DE.UTF-8");
    // The fixture creates the catalogue in this line, after the German locale is set, so its roles
    // are in German.
    const auto& entries = catalog().catalog();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (ModelInfo{ModelID::whisper, "Whisper Large v3 Turbo", "Spracherkennung",
                                     "", "waveform", 0.4}));
    EXPECT_EQ(entries[1], (ModelInfo{ModelID::qwen, "Qwen3 4B", "Glätten und Umschreiben", "",
                                     "text.badge.star", 0.6}));
    // Parakeet is a known identifier but has no entry in the list.
    EXPECT_EQ(catalog().info(ModelID::parakeet), std::nullopt);

    // later changes of the recommendation or the language leave it as it was
    recommendation = {{compact}, compact};
    test::ScopedLocale en("en_US.UTF-8");
    EXPECT_EQ(catalog().info(ModelID::whisper)->name, "Whisper Large v3 Turbo");
    // The role stays German under the English locale because the entries are not built a second
    // time.
    EXPECT_EQ(catalog().info(ModelID::qwen)->role, "Glätten und Umschreiben");
    // while what is computed afresh follows at once
    EXPECT_EQ(catalog().preferredWhisperVariant(), compact);
}

TEST_F(ModelCatalogTest, FailureTextNamesTheModel) {
    test::ScopedLocale en("en_US.UTF-8");
    EXPECT_EQ(catalog().failureText(ModelID::qwen),
              "Qwen3 4B could not be downloaded. Check your connection and try again.");
    EXPECT_EQ(catalog().failureText(std::nullopt),
              "The model could not be downloaded. Check your connection and try again.");
    // Without a catalogue entry there is no name to put in, so the text is the same as for no
    // model at all.
    EXPECT_EQ(catalog().failureText(ModelID::parakeet), catalog().failureText(std::nullopt));
    // Austrian German must find the German texts too. The catalogue already exists here, which
    // shows that the failure text follows the current language, unlike the entries.
    test::ScopedLocale de("de_AT.UTF-8");
    EXPECT_EQ(catalog().failureText(ModelID::parakeet),
              "Das Modell konnte nicht geladen werden. Prüfe die Verbindung und versuche es "
              "erneut.");
    EXPECT_EQ(catalog().failureText(ModelID::whisper),
              "Whisper Large v3 Turbo konnte nicht geladen werden. Prüfe die Verbindung und "
              "versuche es erneut.");
}

TEST_F(ModelCatalogTest, FoldersOfTheLayout) {
    // Asking for the path alone creates nothing. This has to come first, because modelsDirectory()
    // in the next line makes the folder.
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_EQ(ModelCatalog::modelsDirectory(), home.data() / "Larkscriber" / "Models");
    EXPECT_TRUE(fs::is_directory(root()));

    const fs::path base = "/m/Whisper";
    const fs::path expected =
        "/m/Whisper/models/argmaxinc/whisperkit-coreml/openai_whisper-large-v3-v20240930_turbo";
    // Both spellings of the variant lead to the same folder, so the prefix is neither lost nor
    // doubled.
    EXPECT_EQ(ModelCatalog::whisperModelFolder(base, turbo), expected);
    EXPECT_EQ(ModelCatalog::whisperModelFolder(base, "openai_whisper-" + turbo), expected);
    EXPECT_EQ(ModelCatalog::whisperTokenizerFolder(base),
              "/m/Whisper/models/openai/whisper-large-v3");
}

TEST(FileSize, CountsOnlyRegularFiles) {
    test::TempHome home;
    const auto dir = home.root() / "sizes";
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "file", std::ios::binary) << "12345";
    // The link leads to the file of 5 bytes, yet counts as 0 below, so links are not followed.
    fs::create_symlink(dir / "file", dir / "link");
    EXPECT_EQ(fileSize(dir / "file"), 5);
    EXPECT_EQ(fileSize(dir / "missing"), 0);
    EXPECT_EQ(fileSize(dir / "folder"), 0);
    EXPECT_EQ(fileSize(dir / "link"), 0);
    // A path that goes on below a regular file makes the system report an error other than "not
    // found"; that too has to give 0, not an exception.
    EXPECT_EQ(fileSize(dir / "file" / "below"), 0);
}

TEST_F(ModelCatalogTest, WhisperIsInstalledOnlyWithEveryFileOfExactlyItsSize) {
    const auto variantFolder = ModelCatalog::whisperModelFolder(whisperBase(), turbo);
    const auto tokenizerFolder = ModelCatalog::whisperTokenizerFolder(whisperBase());
    const auto& tables = ModelFileTables::standard();
    // Each case starts from a complete installation and changes one file. In the turbo table,
    // index 1 is the encoder's weights and index 5 the last file listed, so the check has to reach
    // the end of the list. One byte too many is as wrong as one too few, while a file that is not
    // listed does no harm.
    const struct {
        const char* what;
        fs::path file;   // changed after a complete placement
        std::int64_t size;  // -1 removes it
        bool installed;
    } cases[] = {
        {"complete", "", 0, true},
        {"extra file in the variant folder", variantFolder / "extra.bin", 7, true},
        {"encoder one byte short", variantFolder / tables.whisperTurbo[1].path,
         tables.whisperTurbo[1].size - 1, false},
        {"encoder one byte long", variantFolder / tables.whisperTurbo[1].path,
         tables.whisperTurbo[1].size + 1, false},
        {"config.json missing", variantFolder / "config.json", -1, false},
        {"last mel file missing", variantFolder / tables.whisperTurbo[5].path, -1, false},
        {"tokenizer.json one byte short", tokenizerFolder / "tokenizer.json", 2480616, false},
        {"tokenizer config missing", tokenizerFolder / "tokenizer_config.json", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from nothing, so the damage done by the one before cannot decide the
        // result.
        fs::remove_all(whisperBase());
        placeWhisper(turbo);
        // An empty path leaves the complete placement untouched.
        if (!c.file.empty()) {
            if (c.size < 0) {
                fs::remove(c.file);
            } else {
                placeFile(c.file, c.size);
            }
        }
        // The same catalogue serves all cases, so the answer must come from the disk each time,
        // not from an earlier result.
        EXPECT_EQ(catalog().isInstalled(ModelID::whisper), c.installed);
    }
}

// Only attributes are read, at most one query per listed file, stopping at the first mismatch;
// the tokenizer is looked at only once the variant's files match.
TEST_F(ModelCatalogTest, InstalledCheckStopsAtTheFirstMismatch) {
    placeWhisper(turbo);
    std::vector<fs::path> asked;
    // The last argument replaces the size query, so the test can record which files are asked for
    // and in which order, while the answers stay real.
    ModelCatalog catalog([this] { return recommendation; }, toolkit, ModelFileTables::standard(),
                         [&](const fs::path& p) {
                             asked.push_back(p);
                             return fileSize(p);
                         });
    const auto variantFolder = ModelCatalog::whisperModelFolder(whisperBase(), turbo);
    EXPECT_TRUE(catalog.isInstalled(ModelID::whisper));
    // Six files of the turbo variant and two of the tokenizer make 8 queries, one for each file.
    EXPECT_EQ(asked.size(), 8u);
    EXPECT_EQ(asked.back(),
              ModelCatalog::whisperTokenizerFolder(whisperBase()) / "tokenizer_config.json");

    asked.clear();
    // Spoils the third file in the table, so the check must ask for three and leave the other five
    // alone.
    placeFile(variantFolder / "TextDecoder.mlmodelc/weights/weight.bin", 1);
    EXPECT_FALSE(catalog.isInstalled(ModelID::whisper));
    EXPECT_EQ(asked, (std::vector<fs::path>{
                         variantFolder / "config.json",
                         variantFolder / "AudioEncoder.mlmodelc/weights/weight.bin",
                         variantFolder / "TextDecoder.mlmodelc/weights/weight.bin"}));

    asked.clear();
    EXPECT_FALSE(catalog.isInstalled(ModelID::qwen));
    // Nothing of this model was placed, so its first listed file already settles the answer.
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(ModelCatalogTest, WhisperIsCheckedForThePreferredVariant) {
    placeWhisper(compact);
    EXPECT_FALSE(catalog().isInstalled(ModelID::whisper));  // turbo preferred
    // The files stay as they are; only the recommendation changes, and with it the folder that is
    // checked.
    recommendation = {{"openai_whisper-" + compact}, "base"};
    EXPECT_TRUE(catalog().isInstalled(ModelID::whisper));

    // a folder standing where a weight file belongs has no size
    const auto weight = ModelCatalog::whisperModelFolder(whisperBase(), compact) /
                        "TextDecoder.mlmodelc/weights/weight.bin";
    fs::remove(weight);
    // A folder has a size of its own on many file systems, but only a regular file may count.
    fs::create_directories(weight);
    EXPECT_FALSE(catalog().isInstalled(ModelID::whisper));
}

TEST_F(ModelCatalogTest, LanguageModelAndParakeet) {
    place(root() / "Qwen3-4B-Instruct-2507-4bit", ModelFileTables::standard().qwen);
    // A file that is not in the table must not spoil the installation.
    placeFile(root() / "Qwen3-4B-Instruct-2507-4bit" / "README.md", 12);
    EXPECT_TRUE(catalog().isInstalled(ModelID::qwen));
    fs::remove(root() / "Qwen3-4B-Instruct-2507-4bit" / "config.json");
    EXPECT_FALSE(catalog().isInstalled(ModelID::qwen));

    EXPECT_FALSE(catalog().isInstalled(ModelID::parakeet));
    // For Parakeet the toolkit decides, not a size table; the fake gives the answer set here and
    // records the folder it was asked about.
    toolkit.parakeetPresent = true;
    EXPECT_TRUE(catalog().isInstalled(ModelID::parakeet));
    ASSERT_FALSE(toolkit.parakeetChecks.empty());
    EXPECT_EQ(toolkit.parakeetChecks.back(), root() / "Parakeet");
}

TEST_F(ModelCatalogTest, InjectedTablesReplaceThePublishedSizes) {
    // Each table is cut down to one tiny file with a size of its own, so a mix-up between tables
    // would show in the result.
    ModelFileTables small{.whisperTurbo = {{"config.json", 3}},
                          .whisper626MB = {{"config.json", 4}},
                          .whisperTokenizer = {{"tokenizer.json", 5}},
                          .qwen = {{"model.safetensors", 6}}};
    ModelCatalog catalog([this] { return recommendation; }, toolkit, small);
    placeFile(ModelCatalog::whisperModelFolder(whisperBase(), turbo) / "config.json", 3);
    placeFile(ModelCatalog::whisperTokenizerFolder(whisperBase()) / "tokenizer.json", 5);
    placeFile(root() / "Qwen3-4B-Instruct-2507-4bit" / "model.safetensors", 6);
    // One file for the variant and one for the tokenizer are enough here, as only what the
    // injected tables list is required.
    EXPECT_TRUE(catalog.isInstalled(ModelID::whisper));
    EXPECT_TRUE(catalog.isInstalled(ModelID::qwen));
}

TEST_F(ModelCatalogTest, StaleVariantIsAnyOtherWhisperVariantFolder) {
    const auto repository = whisperBase() / "models" / "argmaxinc" / "whisperkit-coreml";
    EXPECT_FALSE(catalog().hasStaleWhisperVariant());  // no folder at all

    fs::create_directories(repository / ("openai_whisper-" + turbo));
    // These three entries must not count as leftovers: a folder without a variant in its name, one
    // with another prefix, and a plain file.
    fs::create_directories(repository / "openai_whisper");  // no variant after the prefix
    fs::create_directories(repository / "distil-whisper_small");
    std::ofstream(repository / "README.md") << "x";
    EXPECT_FALSE(catalog().hasStaleWhisperVariant());

    fs::create_directories(repository / ("openai_whisper-" + compact));
    // Turbo is preferred, so the compact folder is the leftover.
    EXPECT_TRUE(catalog().hasStaleWhisperVariant());
    recommendation = {{compact}, compact};  // now the turbo folder is the leftover one
    EXPECT_TRUE(catalog().hasStaleWhisperVariant());
    // With the turbo folder gone only the preferred variant remains, and the three unrelated
    // entries still do not count.
    fs::remove_all(repository / ("openai_whisper-" + turbo));
    EXPECT_FALSE(catalog().hasStaleWhisperVariant());
}

// The revisions are pinned because a stored revision is compared across starts of the app;
// changing one here changes what counts as current.
TEST_F(ModelCatalogTest, Revisions) {
    EXPECT_EQ(catalog().currentRevision(ModelID::parakeet), "ultra-int8-1");
    EXPECT_EQ(catalog().currentRevision(ModelID::whisper), turbo);
    EXPECT_EQ(catalog().currentRevision(ModelID::qwen), "Qwen3-4B-Instruct-2507-4bit-1");
}

TEST_F(ModelCatalogTest, DeletingFilesRemovesOnlyThatModelsFolders) {
    placeWhisper(turbo);
    placeFile(root() / "Qwen3-4B-Instruct-2507-4bit" / "config.json", 938);
    // Belongs to none of the three models and must therefore survive each deletion below.
    placeFile(root() / "Diarization" / "model.bin", 10);
    placeFile(root() / "parakeet-ultra-coreml" / "x.bin", 10);

    // Only the folder "parakeet-ultra-coreml" exists at this point, so the answer cannot come from
    // "Parakeet".
    EXPECT_TRUE(ModelCatalog::hasFiles(ModelID::parakeet));  // the older location counts
    ModelCatalog::deleteFiles(ModelID::parakeet);
    EXPECT_FALSE(ModelCatalog::hasFiles(ModelID::parakeet));
    EXPECT_NO_THROW(ModelCatalog::deleteFiles(ModelID::parakeet));  // nothing left: no error

    ModelCatalog::deleteFiles(ModelID::whisper);
    // The whole base folder goes, and the tokenizer with it, not just the folder of the preferred
    // variant.
    EXPECT_FALSE(fs::exists(whisperBase()));
    EXPECT_FALSE(ModelCatalog::hasFiles(ModelID::whisper));
    // One file out of four is enough here: having files is a weaker statement than being
    // installed, so a partial download can be found and deleted too.
    EXPECT_TRUE(ModelCatalog::hasFiles(ModelID::qwen));
    EXPECT_TRUE(fs::exists(root() / "Diarization" / "model.bin"));

    // a link in place of a model folder is removed itself, never what it points to
    const auto elsewhere = home.root() / "elsewhere";
    placeFile(elsewhere / "keep.bin", 1);
    // The real folder has to go first, since a link cannot be created over it.
    fs::remove_all(root() / "Qwen3-4B-Instruct-2507-4bit");
    fs::create_directory_symlink(elsewhere, root() / "Qwen3-4B-Instruct-2507-4bit");
    EXPECT_TRUE(ModelCatalog::hasFiles(ModelID::qwen));
    ModelCatalog::deleteFiles(ModelID::qwen);
    EXPECT_FALSE(ModelCatalog::hasFiles(ModelID::qwen));
    // Following the link while deleting would have destroyed this file outside the models folder.
    EXPECT_TRUE(fs::exists(elsewhere / "keep.bin"));
}

TEST_F(ModelCatalogTest, RemovalErrorsReachTheCaller) {
    const auto models = ModelCatalog::modelsDirectory();
    // A missing path is a success, as there is nothing left to remove.
    EXPECT_NO_THROW(ModelCatalog::removeIfPresent(models / "nothing-here"));
    // The link points to itself, so resolving anything below it fails with an error that does not
    // mean "not found". Such an error must be thrown, or the caller would believe that the files
    // are gone.
    fs::create_symlink("loop", models / "loop");
    EXPECT_THROW(ModelCatalog::removeIfPresent(models / "loop" / "inside"), fs::filesystem_error);
}
