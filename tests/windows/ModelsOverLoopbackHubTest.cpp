// The models page and the setup window's download step against a model hub on 127.0.0.1, with
// the real transfer: libcurl lists the repositories and the curl program fetches the files. The
// application model's own timers stay on the virtual clock; the pump lets curl and the hub work
// in real time while it moves that clock on, so the transfer's size polls come round.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/linux/CurlHttpClient.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "tests/ui/KitPictures.hpp"
#include "ui/StatusBadge.hpp"
#include "windows/ModelCard.hpp"
#include "windows/ModelSettings.hpp"
#include "windows/OnboardingView.hpp"

using namespace lark;
using namespace std::chrono_literals;
using lark::test::AppHarness;
namespace fs = std::filesystem;

namespace {

const std::string variantFolder = "openai_whisper-large-v3-v20240930_turbo";
const std::string whisperRepo(ModelCatalog::whisperModelRepository);
const std::string tokenizerRepo(ModelDownloadManager::whisperTokenizerRepository);
const std::string qwenRepo(ModelDownloadManager::qwenRepository);
const std::string weightsPath = variantFolder + "/AudioEncoder.mlmodelc/weights/weight.bin";

using test::HubFile;
using test::pattern;

// Where a hub file lies once it is installed.
fs::path localPath(const HubFile& f) {
    const fs::path whisper = folders::models() / ModelCatalog::whisperFolderName;
    if (f.repository == whisperRepo) return whisper / "models" / whisperRepo / f.path;
    if (f.repository == tokenizerRepo) return ModelCatalog::whisperTokenizerFolder(whisper) / f.path;
    return folders::models() / ModelCatalog::qwenFolderName / f.path;
}

ModelID modelOf(const HubFile& f) { return f.repository == qwenRepo ? ModelID::qwen : ModelID::whisper; }

bool hasPercent(const ui::ModelCard* card) {
    static const QRegularExpression percent(QStringLiteral("^\\d+(\u00a0)?%$"));
    return !card->badge()->isHidden() && percent.match(card->badge()->title()).hasMatch();
}

struct ModelsOverLoopbackHub : ::testing::Test {

    ModelsOverLoopbackHub() { test::qtApplication(); }
    ~ModelsOverLoopbackHub() override { stop(); }

    // The small models the hub publishes: Whisper's weights are 3 MB, so that a slow body shows
    // its progress in whole megabytes.
    std::vector<HubFile> files{
        {whisperRepo, variantFolder + "/config.json", pattern(100, 1)},
        {whisperRepo, weightsPath, pattern(3'000'000, 2)},
        {tokenizerRepo, "tokenizer.json", pattern(250, 3)},
        {tokenizerRepo, "tokenizer_config.json", pattern(150, 4)},
        {qwenRepo, "config.json", pattern(500, 5)},
        {qwenRepo, "model.safetensors", pattern(1'000'000, 6)},
    };

    ModelFileTables tables() const {
        auto expected = [&](const std::string& repository, const std::string& prefix) {
            ExpectedFiles out;
            for (const auto& f : files) {
                if (f.repository != repository || f.path.rfind(prefix, 0) != 0) continue;
                out.push_back({f.path.substr(prefix.size()), static_cast<std::int64_t>(f.content.size())});
            }
            return out;
        };
        const ExpectedFiles whisper = expected(whisperRepo, variantFolder + "/");
        return {whisper, whisper, expected(tokenizerRepo, ""), expected(qwenRepo, "")};
    }

    void publish() {
        for (const auto& f : files) hub.addFile(f.repository, f.path, {f.content});
    }
    // A file that the hub sends slowly: `chunk` bytes every `delay`.
    void slow(const std::string& path, std::size_t chunk, std::chrono::milliseconds delay) {
        for (const auto& f : files) {
            if (f.path != path) continue;
            test::FakeHub::File body{f.content};
            body.delayPerChunk = delay;
            body.slowChunk = chunk;
            hub.addFile(f.repository, f.path, body);
        }
    }
    // The model's files as a download would have left them.
    void install(ModelID id) {
        for (const auto& f : files) {
            if (modelOf(f) == id) test::put(localPath(f), f.content);
        }
    }
    static void recordRevisions(const std::string& json) {
        fs::create_directories(folders::models());
        std::ofstream(folders::models() / "installations.json") << json;
    }

    AppHarness& launch(std::function<void(ModelsOverLoopbackHub&)> before = {}) {
        harness = std::make_unique<AppHarness>([&](AppHarness& h) {
            h.hubHttp = &curl;
            h.hubProcesses = &launcher;
            h.modelHub = hub.base();
            h.modelTables = tables();
            h.curlTuning = CurlTuning{0, 1, 1, 5};  // a loopback hub needs no retries
            if (before) before(*this);
        });
        harness->app().downloads.load();
        return *harness;
    }
    AppModel& app() { return harness->app(); }
    ModelDownloadManager& downloads() { return harness->app().downloads; }

    // Runs the model's work until pred() holds: the main loop's work at once, virtual time in
    // steps of 0.1 s, and a few real milliseconds between them for curl and the hub.
    bool pump(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            harness->loop.runUntilIdle();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            harness->loop.advance(runtime::seconds(0.1));
            std::this_thread::sleep_for(5ms);
        }
    }
    bool pumpUntilIdle() {
        return pump([&] { return !downloads().isRunning.get() && !downloads().trackedDownload.get(); });
    }
    // What the hub was asked for files (not listings).
    std::size_t fileRequests() const {
        std::size_t n = 0;
        for (const auto& r : hub.requests()) n += r.find("/resolve/main/") != std::string::npos;
        return n;
    }
    void stop() {
        if (!harness) return;
        auto& d = downloads();
        d.downloadRun.cancel();
        d.trackedDownload.get().cancel();
        pumpUntilIdle();
        harness.reset();
    }

    test::ScopedLocale english{"en_US.UTF-8"};
    test::FakeHub hub;
    linux_::CurlHttpClient curl;
    linux_::PosixProcessLauncher launcher;
    std::unique_ptr<AppHarness> harness;
};

}  // namespace

// The sizes come from the hub's listing, formatted in the user's language, and stand in the
// confirmation; before the hub answers the card shows its role alone, and a listing that fails
// later keeps the size already known.
TEST_F(ModelsOverLoopbackHub, TheCardsShowTheExactSizesFromTheListing) {
    struct Case {
        const char* locale;
        const char* whisperLine;
        const char* qwenLine;
        const char* removeText;
    };
    const Case cases[] = {
        {"en_US.UTF-8", "Speech recognition \u00b7 1.62 GB", "Polish and rewrite \u00b7 2.26 GB",
         "Qwen3 4B will be removed (2.26 GB)."},
        {"de_DE.UTF-8", "Spracherkennung \u00b7 1,62 GB", "Glätten und Umschreiben \u00b7 2,26 GB",
         "Qwen3 4B wird entfernt (2,26 GB)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        test::ScopedLocale locale{c.locale};
        // The listing speaks of the published sizes; only the listing is asked here.
        publish();
        hub.addFile(whisperRepo, weightsPath, {files[1].content, 1'617'999'900});
        hub.addFile(qwenRepo, "model.safetensors", {files[5].content, 2'263'022'417});
        hub.clearListing(qwenRepo);
        launch([](ModelsOverLoopbackHub& self) {
            self.install(ModelID::whisper);
            self.install(ModelID::qwen);
        });
        ui::ModelSettings page(app());
        auto* whisper = page.card(ModelID::whisper);
        auto* qwen = page.card(ModelID::qwen);
        EXPECT_EQ(whisper->statusLabel()->text().indexOf(QStringLiteral("\u00b7")), -1);  // not yet known
        page.show();
        ASSERT_TRUE(pump([&] { return downloads().exactByteCounts.get().size() == 2; }));
        EXPECT_EQ(whisper->statusLabel()->text(), QString::fromUtf8(c.whisperLine));
        EXPECT_EQ(qwen->statusLabel()->text(), QString::fromUtf8(c.qwenLine));

        qwen->removeButton()->click();
        ASSERT_NE(page.dialog(), nullptr);
        EXPECT_TRUE(page.dialog()->informativeText().startsWith(QString::fromUtf8(c.removeText)))
            << page.dialog()->informativeText().toStdString();
        page.dismiss();

        // Shown again, the page lists again; a listing that fails keeps what is known.
        hub.setListing(qwenRepo, "", 500);
        const auto asked = hub.requests().size();
        page.hide();
        page.show();
        ASSERT_TRUE(pump([&] { return hub.requests().size() >= asked + 2; }));
        harness->loop.runUntilIdle();
        EXPECT_EQ(qwen->statusLabel()->text(), QString::fromUtf8(c.qwenLine));
        stop();
    }
}

// "Download missing" fetches both models in one run: the card of the model in transfer shows its
// percentage, bar, bytes and Cancel; the other one waits; nothing else may be pressed meanwhile.
TEST_F(ModelsOverLoopbackHub, ADownloadShowsItsProgressUntilTheModelsAreOnThisComputer) {
    publish();
    slow(weightsPath, 64 * 1024, 25ms);  // about 1.2 s for the 3 MB
    launch();
    ui::ModelSettings page(app());
    page.show();
    auto* whisper = page.card(ModelID::whisper);
    auto* qwen = page.card(ModelID::qwen);
    ASSERT_FALSE(page.downloadMissingButton()->isHidden());
    EXPECT_TRUE(whisper->badge()->isHidden());
    EXPECT_EQ(whisper->downloadButton()->text(), "Download");

    std::set<int> barValues;
    std::set<QString> details;
    auto seen = downloads().fraction.observe([&](double) {
        if (!whisper->progressBar()->isHidden()) barValues.insert(whisper->progressBar()->value());
        if (!whisper->detailLabel()->isHidden()) details.insert(whisper->detailLabel()->text());
    });
    page.downloadMissingButton()->click();
    ASSERT_TRUE(pump([&] {
        return hasPercent(whisper) && whisper->badge()->title() != "0%" && whisper->progressBar()->value() > 0;
    }));
    EXPECT_FALSE(whisper->cancelButton()->isHidden());
    EXPECT_TRUE(whisper->cancelButton()->isEnabled());
    EXPECT_FALSE(whisper->progressBar()->isHidden());
    EXPECT_TRUE(whisper->downloadButton()->isHidden());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d MB of 3 MB$")).match(whisper->detailLabel()->text()).hasMatch())
        << whisper->detailLabel()->text().toStdString();
    EXPECT_EQ(qwen->badge()->title(), "Waiting");
    EXPECT_TRUE(qwen->cancelButton()->isHidden());
    EXPECT_FALSE(page.guardNotice()->isHidden());
    EXPECT_FALSE(page.downloadMissingButton()->isEnabled());
    EXPECT_FALSE(qwen->downloadButton()->isEnabled());
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);  // as the window's loop would
        const QImage picture = test::picture(page, test::Appearance::light);
        EXPECT_TRUE(picture.save(test::artifactPath("settings-models-downloading-en.png")));
    }

    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_GE(barValues.size(), 3u);  // the bar moved on the way
    EXPECT_GE(details.size(), 2u);
    for (ModelID id : {ModelID::whisper, ModelID::qwen}) {
        auto* card = page.card(id);
        EXPECT_EQ(card->badge()->title(), "On this computer");
        EXPECT_FALSE(card->removeButton()->isHidden());
        EXPECT_TRUE(card->progressBar()->isHidden());
        EXPECT_TRUE(card->errorLabel()->parentWidget()->isHidden());
    }
    for (const auto& f : files) EXPECT_TRUE(test::slurp(localPath(f)) == f.content) << f.path;
    EXPECT_TRUE(page.downloadMissingButton()->isHidden());
    EXPECT_TRUE(page.guardNotice()->isHidden());
    EXPECT_TRUE(downloads().isReady.get());
}

// Cancel kills the transfer at once; the card offers the download again, without an error.
TEST_F(ModelsOverLoopbackHub, CancelStopsTheTransferAndTheCardOffersTheDownloadAgain) {
    publish();
    slow(weightsPath, 16 * 1024, 100ms);  // some 20 s for the whole file
    launch();
    ui::ModelSettings page(app());
    page.show();
    auto* whisper = page.card(ModelID::whisper);
    whisper->downloadButton()->click();
    ASSERT_TRUE(pump([&] { return whisper->progressBar()->value() > 0; }));
    ASSERT_TRUE(hasPercent(whisper));

    const auto pressed = std::chrono::steady_clock::now();
    whisper->cancelButton()->click();
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 3s);  // not the body's 20 s
    EXPECT_TRUE(whisper->badge()->isHidden());
    EXPECT_FALSE(whisper->downloadButton()->isHidden());
    EXPECT_EQ(whisper->downloadButton()->text(), "Download");
    EXPECT_TRUE(whisper->downloadButton()->isEnabled());
    EXPECT_TRUE(whisper->errorLabel()->parentWidget()->isHidden());
    EXPECT_TRUE(whisper->cancelButton()->isHidden());
    EXPECT_TRUE(page.guardNotice()->isHidden());
    EXPECT_FALSE(fs::exists(folders::models() / ModelCatalog::whisperFolderName));
    EXPECT_EQ(page.card(ModelID::qwen)->downloadButton()->text(), "Download");
}

// A transfer the hub refuses names the model in red; "Try Again" fetches it once the hub sends it.
TEST_F(ModelsOverLoopbackHub, AFailedDownloadShowsItsMessageAndTryAgainFetchesIt) {
    publish();
    hub.addFile(qwenRepo, "model.safetensors", {files[5].content, std::nullopt, 500});
    launch([](ModelsOverLoopbackHub& self) { self.install(ModelID::whisper); });
    ui::ModelSettings page(app());
    page.show();
    auto* qwen = page.card(ModelID::qwen);
    qwen->downloadButton()->click();
    ASSERT_TRUE(pump([&] { return downloads().isRunning.get(); }));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(qwen->errorLabel()->text(),
              "Qwen3 4B could not be downloaded. Check your connection and try again.");
    EXPECT_FALSE(qwen->errorLabel()->parentWidget()->isHidden());
    EXPECT_EQ(qwen->downloadButton()->text(), "Try Again");
    EXPECT_TRUE(qwen->downloadButton()->isEnabled());
    EXPECT_TRUE(page.card(ModelID::whisper)->errorLabel()->parentWidget()->isHidden());
    EXPECT_FALSE(fs::exists(folders::models() / ModelCatalog::qwenFolderName));
    {
        test::ScopedLocale german{"de_DE.UTF-8"};
        ui::ModelSettings seiten(app());
        EXPECT_EQ(seiten.card(ModelID::qwen)->downloadButton()->text(), "Erneut versuchen");
    }

    hub.addFile(qwenRepo, "model.safetensors", {files[5].content});
    qwen->downloadButton()->click();
    ASSERT_TRUE(pump([&] { return downloads().isRunning.get(); }));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_TRUE(qwen->errorLabel()->parentWidget()->isHidden());
    EXPECT_EQ(qwen->badge()->title(), "On this computer");
    EXPECT_TRUE(downloads().isReady.get());
}

// One outdated model: Update asks with the size to fetch, and replaces the whole folder.
TEST_F(ModelsOverLoopbackHub, UpdateAsksWithTheSizeThenReplacesTheModel) {
    publish();
    launch([](ModelsOverLoopbackHub& self) {
        self.install(ModelID::whisper);
        self.install(ModelID::qwen);
        test::put(folders::models() / "Whisper/left-over.bin", "old");
        recordRevisions(R"({"revisions":{"whisper":"large-v3","qwen":"Qwen3-4B-Instruct-2507-4bit-1"}})");
    });
    ui::ModelSettings page(app());
    page.show();
    ASSERT_TRUE(pump([&] { return downloads().exactByteCounts.get().size() == 2; }));
    auto* whisper = page.card(ModelID::whisper);
    EXPECT_EQ(whisper->badge()->title(), "Update available");
    EXPECT_FALSE(whisper->updateButton()->isHidden());
    EXPECT_FALSE(whisper->removeButton()->isHidden());
    EXPECT_TRUE(page.updateAllButton()->isHidden());  // one outdated model is not "all"

    whisper->updateButton()->click();
    ASSERT_NE(page.dialog(), nullptr);
    EXPECT_EQ(page.dialog()->text(), "Update Whisper Large v3 Turbo?");
    EXPECT_EQ(page.dialog()->informativeText(),
              "Replace Whisper Large v3 Turbo with the version in this app? 3 MB will be downloaded.");
    page.dialog()->findChild<QPushButton*>("prompt.cancel")->click();
    harness->loop.runUntilIdle();
    EXPECT_FALSE(page.prompt());
    EXPECT_EQ(fileRequests(), 0u);

    whisper->updateButton()->click();
    page.dialog()->findChild<QPushButton*>("prompt.confirm")->click();
    ASSERT_TRUE(pump([&] { return downloads().isRunning.get(); }));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_EQ(whisper->badge()->title(), "On this computer");
    EXPECT_FALSE(fs::exists(folders::models() / "Whisper/left-over.bin"));
    EXPECT_EQ(downloads().installations.get().revision(ModelID::whisper), "large-v3-v20240930_turbo");
    EXPECT_EQ(fileRequests(), 4u);  // Whisper's four files, the language model untouched
}

// Both outdated: "Update all" names both models, joined in the user's language, and updates both.
TEST_F(ModelsOverLoopbackHub, UpdateAllNamesBothModelsAndUpdatesThem) {
    publish();
    launch([](ModelsOverLoopbackHub& self) {
        self.install(ModelID::whisper);
        self.install(ModelID::qwen);
        recordRevisions(R"({"revisions":{"whisper":"large-v3","qwen":"Qwen3-4B-0"}})");
    });
    ui::ModelSettings page(app());
    page.show();
    ASSERT_FALSE(page.updateAllButton()->isHidden());
    EXPECT_TRUE(page.downloadMissingButton()->isHidden());
    page.updateAllButton()->click();
    ASSERT_NE(page.dialog(), nullptr);
    EXPECT_EQ(page.dialog()->text(), "Update models?");
    EXPECT_EQ(page.dialog()->informativeText(),
              "Whisper Large v3 Turbo and Qwen3 4B will be replaced with the versions in this app.");
    page.dismiss();
    {
        test::ScopedLocale german{"de_DE.UTF-8"};
        page.updateAllButton()->click();
        EXPECT_EQ(page.dialog()->text(), "Modelle aktualisieren?");
        EXPECT_EQ(page.dialog()->informativeText(),
                  "Whisper Large v3 Turbo und Qwen3 4B werden durch die Versionen in dieser App ersetzt.");
        page.dismiss();
    }

    page.updateAllButton()->click();
    page.dialog()->findChild<QPushButton*>("prompt.confirm")->click();
    ASSERT_TRUE(pump([&] { return downloads().isRunning.get(); }));
    ASSERT_TRUE(pumpUntilIdle());
    EXPECT_TRUE(page.updateAllButton()->isHidden());
    EXPECT_EQ(page.card(ModelID::whisper)->badge()->title(), "On this computer");
    EXPECT_EQ(page.card(ModelID::qwen)->badge()->title(), "On this computer");
    EXPECT_EQ(fileRequests(), files.size());
    EXPECT_EQ(downloads().installations.get().revision(ModelID::qwen), "Qwen3-4B-Instruct-2507-4bit-1");
}

// While a dictation runs nothing changes the models: the page says so and disables its buttons,
// the actions ask the hub for nothing, and a removal confirmed just before a dictation starts
// looks again once the engines have stopped.
TEST_F(ModelsOverLoopbackHub, TheGuardHoldsWhileDictatingAndIsCheckedAgainAfterTheEnginesStop) {
    publish();
    launch([](ModelsOverLoopbackHub& self) { self.install(ModelID::qwen); });
    ui::ModelSettings page(app());
    page.show();
    app().phase = CapturePhase::recording();
    EXPECT_FALSE(page.guardNotice()->isHidden());
    EXPECT_FALSE(page.card(ModelID::whisper)->downloadButton()->isEnabled());
    EXPECT_FALSE(page.card(ModelID::qwen)->removeButton()->isEnabled());
    EXPECT_FALSE(page.downloadMissingButton()->isEnabled());
    app().start(app().downloadModel(ModelID::whisper));
    app().start(app().downloadMissingModels());
    harness->loop.runUntilIdle();
    EXPECT_FALSE(downloads().isRunning.get());
    EXPECT_EQ(fileRequests(), 0u);
    app().phase = CapturePhase::idle();
    EXPECT_TRUE(page.guardNotice()->isHidden());

    // Confirmed while idle; the dictation starts while the engines stop.
    page.card(ModelID::qwen)->removeButton()->click();
    page.dialog()->findChild<QPushButton*>("prompt.confirm")->click();
    harness->loop.post([&] { app().phase = CapturePhase::recording(); });
    harness->loop.runUntilIdle();
    EXPECT_TRUE(ModelDownloadManager::hasFiles(ModelID::qwen));
    EXPECT_EQ(page.card(ModelID::qwen)->badge()->title(), "On this computer");

    app().phase = CapturePhase::idle();
    page.card(ModelID::qwen)->removeButton()->click();
    page.dialog()->findChild<QPushButton*>("prompt.confirm")->click();
    harness->loop.runUntilIdle();
    EXPECT_FALSE(ModelDownloadManager::hasFiles(ModelID::qwen));
    EXPECT_EQ(page.card(ModelID::qwen)->downloadButton()->text(), "Download");
}

// The setup window's last step: the sizes from the listing on its cards, one run for both
// models with the bar and the status under them, and the window closes when both are there.
TEST_F(ModelsOverLoopbackHub, TheSetupStepDownloadsBothModelsAndCompletesSetup) {
    publish();
    slow(weightsPath, 64 * 1024, 25ms);
    launch();
    const auto window = harness->windows.addWindow(std::string("setup"));
    (void)window;
    ui::OnboardingView setup(app());
    app().setupStep = 4;
    setup.show();
    auto* whisper = setup.card(ModelID::whisper);
    auto* qwen = setup.card(ModelID::qwen);
    ASSERT_TRUE(pump([&] { return whisper->statusLabel()->text().endsWith("3 MB"); }));
    EXPECT_EQ(qwen->statusLabel()->text(), QString::fromUtf8("Polish and rewrite \u00b7 1 MB"));
    EXPECT_EQ(setup.primaryButton()->text(), "Download");

    setup.primaryButton()->click();
    ASSERT_TRUE(pump([&] { return hasPercent(whisper) && setup.progressBar()->value() > 0; }));
    EXPECT_FALSE(setup.primaryButton()->isEnabled());
    EXPECT_FALSE(setup.progressBar()->isHidden());
    EXPECT_FALSE(whisper->cancelButton()->isHidden());
    EXPECT_TRUE(whisper->downloadButton()->isHidden());
    EXPECT_EQ(qwen->badge()->title(), "Waiting");
    EXPECT_LE(setup.progressBar()->value(), 400);  // Whisper is 0.4 of the run
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        setup.adjustSize();
        const QImage picture = test::picture(setup, test::Appearance::light);
        EXPECT_TRUE(picture.save(test::artifactPath("setup-4-downloading-en.png")));
    }

    ASSERT_TRUE(pump([&] { return app().settings.setupCompleted.get(); }));
    EXPECT_FALSE(app().needsSetup.get());
    EXPECT_FALSE(harness->windows.findVisible("setup"));
    EXPECT_TRUE(downloads().isReady.get());
}

// A failed run leaves the step with "Try Again" and the model's message; Cancel on the card ends
// a run without a message and the button is pressable again.
TEST_F(ModelsOverLoopbackHub, TheSetupStepRecoversFromAFailureAndFromCancel) {
    publish();
    hub.addFile(qwenRepo, "config.json", {files[4].content, std::nullopt, 404});
    launch();
    ui::OnboardingView setup(app());
    app().setupStep = 4;
    setup.show();
    setup.primaryButton()->click();
    ASSERT_TRUE(pump([&] { return downloads().isRunning.get(); }));
    ASSERT_TRUE(pumpUntilIdle());
    harness->loop.runUntilIdle();
    EXPECT_EQ(setup.primaryButton()->text(), "Try Again");
    EXPECT_TRUE(setup.primaryButton()->isEnabled());
    EXPECT_EQ(setup.card(ModelID::qwen)->errorLabel()->text(),
              "Qwen3 4B could not be downloaded. Check your connection and try again.");
    EXPECT_EQ(setup.card(ModelID::whisper)->badge()->title(), "On this computer");
    EXPECT_FALSE(app().settings.setupCompleted.get());

    // Try again, and cancel while the language model streams.
    test::FakeHub::File slowConfig{files[4].content};
    slowConfig.delayPerChunk = 200ms;
    slowConfig.slowChunk = 16;
    hub.addFile(qwenRepo, "config.json", slowConfig);
    setup.primaryButton()->click();
    auto* qwen = setup.card(ModelID::qwen);
    ASSERT_TRUE(pump([&] { return !qwen->cancelButton()->isHidden(); }));
    EXPECT_TRUE(setup.card(ModelID::whisper)->cancelButton()->isHidden());  // already there
    qwen->cancelButton()->click();
    ASSERT_TRUE(pumpUntilIdle());
    harness->loop.runUntilIdle();
    EXPECT_EQ(setup.primaryButton()->text(), "Download");
    EXPECT_TRUE(setup.primaryButton()->isEnabled());
    EXPECT_TRUE(qwen->errorLabel()->parentWidget()->isHidden());
    EXPECT_EQ(qwen->badge()->title(), "Not downloaded");
    EXPECT_FALSE(app().settings.setupCompleted.get());
    EXPECT_EQ(app().setupStep.get(), 4);
}

// A run in German: the percentage, the bytes and the status as a German reader writes them, on
// the models page and in the setup window at once.
TEST_F(ModelsOverLoopbackHub, ARunningDownloadReadsAsGermanWritesIt) {
    test::ScopedLocale german{"de_DE.UTF-8"};
    publish();
    slow(weightsPath, 16 * 1024, 100ms);
    launch();
    ui::ModelSettings page(app());
    page.show();
    ui::OnboardingView setup(app());
    app().setupStep = 4;
    setup.show();
    harness->loop.advance(runtime::seconds(1));  // the change of step has settled
    page.downloadMissingButton()->click();
    auto* card = page.card(ModelID::whisper);
    ASSERT_TRUE(pump([&] { return card->progressBar()->value() > 0 && card->badge()->title() != "0\u00a0%"; }));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\u00a0%$")).match(card->badge()->title()).hasMatch())
        << card->badge()->title().toStdString();
    EXPECT_EQ(setup.card(ModelID::whisper)->badge()->title(), card->badge()->title());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d MB von 3 MB$")).match(card->detailLabel()->text()).hasMatch())
        << card->detailLabel()->text().toStdString();
    EXPECT_EQ(page.card(ModelID::qwen)->badge()->title(), "Wartet");
    EXPECT_FALSE(page.guardNotice()->isHidden());

    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_TRUE(test::picture(page, test::Appearance::light)
                    .save(test::artifactPath("settings-models-downloading-de.png")));
    setup.adjustSize();
    EXPECT_TRUE(test::picture(setup, test::Appearance::light)
                    .save(test::artifactPath("setup-4-downloading-de.png")));
}
