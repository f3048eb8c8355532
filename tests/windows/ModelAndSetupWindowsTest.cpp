// The models page and the setup window over a model on the virtual clock, with the real
// installation records and model folders.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include "tests/support/AppHarness.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/ScopedLocale.hpp"
#include "ui/A11yPrefs.hpp"
#include "ui/Animator.hpp"
#include "ui/StatusBadge.hpp"
#include "windows/ModelCard.hpp"
#include "windows/ModelChangePrompt.hpp"
#include "windows/ModelSettings.hpp"
#include "windows/OnboardingView.hpp"
#include "windows/StepDots.hpp"

using namespace lark;
using lark::test::AppHarness;

namespace {

// Puts the application model, on a virtual clock, into a chosen state and reads the result back
// from the widgets of the models page and the setup window. Plain state, such as the capture phase
// or the download manager's fields, reaches the widgets within the assignment, so those checks
// follow directly. Removals, permission polls and animations move only when the test runs or
// advances the loop. No transfer runs here: the tests write the fields of a run by hand, and only
// the removal tests change model files.
struct ModelWindows : ::testing::Test {
    ModelWindows() { test::qtApplication(); }
    // Pins the texts that the tests compare. As a member it is set before the constructor's body
    // asks for the Qt application; a test that needs another language puts a second ScopedLocale
    // on top for its own scope.
    test::ScopedLocale english{"en_US.UTF-8"};
};

// The harness takes this callback in its constructor, so the model files are in place before a
// test calls load().
std::function<void(AppHarness&)> installed() {
    return [](AppHarness&) { AppHarness::installRequiredModels(); };
}

}  // namespace

TEST_F(ModelWindows, InstalledModelsShowOnThisComputerWithRemoveAndNoBulkButton) {
    AppHarness h(installed());
    h.app().downloads.load();
    ui::ModelSettings page(h.app());
    for (ModelID id : {ModelID::whisper, ModelID::qwen}) {
        auto* card = page.card(id);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->badge()->title(), "On this computer");
        // isHidden() rather than isVisible(): the page is never shown, so isVisible() would be
        // false for every child, whatever its card decided.
        EXPECT_FALSE(card->removeButton()->isHidden());
        EXPECT_TRUE(card->downloadButton()->isHidden());
        EXPECT_TRUE(card->removeButton()->isEnabled());
    }
    EXPECT_TRUE(page.downloadMissingButton()->isHidden());
    EXPECT_TRUE(page.updateAllButton()->isHidden());
    EXPECT_TRUE(page.guardNotice()->isHidden());
}

TEST_F(ModelWindows, RemovingAsksOnceThenRemovesTheFiles) {
    AppHarness h(installed());
    auto& d = h.app().downloads;
    d.load();
    ui::ModelSettings page(h.app());
    // The click has to return with the dialog still open. A dialog that blocked in its own event
    // loop would hang the test here.
    page.card(ModelID::qwen)->removeButton()->click();
    ASSERT_TRUE(page.prompt());
    EXPECT_EQ(page.prompt()->identifier(), "remove-qwen");
    ASSERT_NE(page.dialog(), nullptr);
    EXPECT_EQ(page.dialog()->text(), "Remove Qwen3 4B?");
    EXPECT_NE(page.dialog()->informativeText().indexOf("Polishing and rewriting need this model."), -1);
    EXPECT_NE(page.dialog()->informativeText().indexOf("the downloaded files"), -1);  // no size yet

    page.dismiss();  // Cancel changes nothing
    // Running the loop after the cancel matters: a removal queued by mistake would delete the
    // files only now.
    h.loop.runUntilIdle();
    EXPECT_TRUE(ModelDownloadManager::hasFiles(ModelID::qwen));

    page.card(ModelID::qwen)->removeButton()->click();
    page.dialog()->findChild<QPushButton*>("prompt.confirm")->click();
    // The prompt is gone as soon as the click returns, while the files go later, when the loop
    // runs the removal.
    EXPECT_FALSE(page.prompt());
    h.loop.runUntilIdle();
    EXPECT_FALSE(ModelDownloadManager::hasFiles(ModelID::qwen));
    EXPECT_TRUE(ModelDownloadManager::hasFiles(ModelID::whisper));
    // On this page a model that is absent has no badge at all; the setup window's card says "Not
    // downloaded" instead.
    EXPECT_TRUE(page.card(ModelID::qwen)->badge()->isHidden());
    EXPECT_FALSE(page.card(ModelID::qwen)->downloadButton()->isHidden());
    EXPECT_EQ(page.card(ModelID::qwen)->downloadButton()->text(), "Download");
    EXPECT_FALSE(page.downloadMissingButton()->isHidden());
}

TEST_F(ModelWindows, TheGuardHoldsWhileDictatingAndIsCheckedAgainOnceTheEnginesStopped) {
    AppHarness h(installed());
    auto& app = h.app();
    app.downloads.load();
    ui::ModelSettings page(app);

    app.phase = CapturePhase::recording();
    EXPECT_FALSE(page.guardNotice()->isHidden());
    EXPECT_FALSE(page.card(ModelID::whisper)->removeButton()->isEnabled());
    // Calls the removal directly, past the disabled button, to show that the function itself
    // refuses while recording.
    h.loop.run(ui::ModelSettings::removeModel(app, ModelID::whisper));
    EXPECT_TRUE(ModelDownloadManager::hasFiles(ModelID::whisper));
    app.phase = CapturePhase::idle();
    EXPECT_TRUE(page.guardNotice()->isHidden());

    // A dictation that starts while the engines stop keeps the model.
    auto removal = app.start(ui::ModelSettings::removeModel(app, ModelID::whisper));
    // The removal was started while idle, but the phase changes before the loop runs what is left
    // of it. That remaining work must see the recording and leave the files.
    app.phase = CapturePhase::recording();
    h.loop.runUntilIdle();
    EXPECT_TRUE(ModelDownloadManager::hasFiles(ModelID::whisper));
    app.phase = CapturePhase::idle();
}

TEST_F(ModelWindows, ADownloadShowsItsProgressWaitingAndFailureOnTheCards) {
    AppHarness h;
    auto& d = h.app().downloads;
    d.load();
    ui::ModelSettings page(h.app());
    auto* whisper = page.card(ModelID::whisper);
    EXPECT_TRUE(whisper->badge()->isHidden());
    EXPECT_EQ(whisper->downloadButton()->text(), "Download");

    // The manager's state in a run: Whisper fetching, the language model queued.
    d.queued = std::set<ModelID>{ModelID::qwen};
    d.activeModel = ModelID::whisper;
    d.downloadingID = ModelID::whisper;
    // The share of the active model alone, from 0 to 1: 0.42 becomes "42%" on its card.
    d.activePortion = 0.42;
    d.progressDetail = std::string("1.2 GB of 2.9 GB");
    d.isRunning = true;
    EXPECT_EQ(whisper->badge()->title(), "42%");
    EXPECT_FALSE(whisper->progressBar()->isHidden());
    EXPECT_EQ(whisper->detailLabel()->text(), "1.2 GB of 2.9 GB");
    EXPECT_FALSE(whisper->cancelButton()->isHidden());
    EXPECT_TRUE(whisper->cancelButton()->isEnabled());
    // A queued model that is not the active one waits, and shows no percentage.
    EXPECT_EQ(page.card(ModelID::qwen)->badge()->title(), "Waiting");
    EXPECT_FALSE(page.guardNotice()->isHidden());
    EXPECT_FALSE(page.downloadMissingButton()->isEnabled());

    d.isRunning = false;
    d.activeModel = std::nullopt;
    d.downloadingID = std::nullopt;
    d.queued = std::set<ModelID>{};
    // This ID decides which card carries lastError: Whisper shows the message and "Try Again",
    // while the other card's error row stays hidden.
    d.failedModelID = ModelID::whisper;
    d.lastError = std::string("The download stopped.");
    EXPECT_EQ(whisper->errorLabel()->text(), "The download stopped.");
    // The row around the label is what gets hidden. The label's own isHidden() stays false under a
    // hidden parent, so it would prove nothing.
    EXPECT_FALSE(whisper->errorLabel()->parentWidget()->isHidden());
    EXPECT_EQ(whisper->downloadButton()->text(), "Try Again");
    EXPECT_TRUE(page.card(ModelID::qwen)->errorLabel()->parentWidget()->isHidden());
}

TEST_F(ModelWindows, ThePromptsNameTheModelsAndTheirSizes) {
    AppHarness h;
    auto& d = h.app().downloads;
    using ui::ModelChangePrompt;
    EXPECT_EQ(ModelChangePrompt::updateAll().identifier(), "update-all");
    EXPECT_EQ(ModelChangePrompt::update(ModelID::whisper).identifier(), "update-whisper");
    const auto qwen = *d.catalog().info(ModelID::qwen);
    EXPECT_EQ(ModelChangePrompt::update(ModelID::qwen).title(d), "Update Qwen3 4B?");
    EXPECT_EQ(ModelChangePrompt::removeMessage(qwen, "2.5 GB"),
              "Qwen3 4B will be removed (2.5 GB). Polishing and rewriting need this model. You "
              "can download it again later.");
    EXPECT_EQ(ModelChangePrompt::joinedList({"A", "B"}), "A and B");
    {
        test::ScopedLocale german{"de_DE.UTF-8"};
        // The title is put together when it is asked for, in the locale of that moment, even
        // though the harness was built under English.
        EXPECT_EQ(ModelChangePrompt::remove(ModelID::qwen).title(d), "Qwen3 4B entfernen?");
    }
}

TEST_F(ModelWindows, TheSetupPollSeesAPermissionGrantedAndRevokedWithinASecond) {
    AppHarness h;
    auto& app = h.app();
    ui::OnboardingView setup(app);
    // The window must be shown, because the permission poll rests while it is hidden.
    setup.show();
    app.setupStep = 1;
    h.loop.runUntilIdle();  // the step's poll makes its first check
    EXPECT_FALSE(setup.granted());
    EXPECT_EQ(setup.badge()->title(), "Not allowed yet");
    EXPECT_EQ(setup.primaryButton()->text(), "Allow");

    h.permissions.microphone = platform::MicrophoneAuthorization::authorized;
    h.loop.advance(runtime::seconds(0.5));
    EXPECT_FALSE(setup.granted());  // the next check is at one second
    h.loop.advance(runtime::seconds(0.5));
    // The checks fall at 0 s and 1 s. The grant made just after the first one is still unseen at
    // 0.5 s and found at 1 s.
    EXPECT_TRUE(setup.granted());
    EXPECT_EQ(setup.badge()->title(), "Allowed");
    EXPECT_EQ(setup.primaryButton()->text(), "Continue");

    h.permissions.microphone = platform::MicrophoneAuthorization::denied;  // revoked meanwhile
    h.loop.advance(runtime::seconds(1));
    EXPECT_FALSE(setup.granted());

    // A refused permission does not stop the steps.
    setup.primaryButton()->click();
    h.loop.runUntilIdle();
    EXPECT_EQ(app.setupStep.get(), 2);
    h.permissions.accessibilityTrusted = true;
    h.loop.advance(runtime::seconds(1));
    EXPECT_TRUE(setup.granted());

    setup.hide();  // no poll while hidden
    h.permissions.accessibilityTrusted = false;
    h.loop.advance(runtime::seconds(3));
    // granted() returns the last check's result and does not ask the system. Three seconds without
    // a poll therefore leave it true, although the permission is gone.
    EXPECT_TRUE(setup.granted());
}

TEST_F(ModelWindows, TheDownloadStepShowsTheCardsWithoutActionsAndTheDots) {
    AppHarness h;
    auto& app = h.app();
    auto& d = app.downloads;
    d.load();
    ui::OnboardingView setup(app);
    app.setupStep = 4;
    // setupStep counts from 0 and the label from 1, so step 4 reads "Step 5 of 5".
    EXPECT_EQ(setup.stepDots()->label(), "Step 5 of 5");
    EXPECT_EQ(setup.primaryButton()->text(), "Download");
    auto* card = setup.card(ModelID::whisper);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->badge()->title(), "Not downloaded");
    EXPECT_TRUE(card->downloadButton()->isHidden());
    EXPECT_TRUE(card->removeButton()->isHidden());
    EXPECT_FALSE(card->accessibleName().isEmpty());  // one element

    d.activeModel = ModelID::whisper;
    d.downloadingID = ModelID::whisper;
    d.activePortion = 0.5;
    // The whole run's share, apart from the model's own 0.5 above. The bar under the cards follows
    // this one in thousandths: 0.3 gives 300, not 500.
    d.fraction = 0.3;
    d.status = std::string("Downloading Whisper");
    d.isRunning = true;
    EXPECT_FALSE(setup.primaryButton()->isEnabled());
    EXPECT_FALSE(card->cancelButton()->isHidden());
    // With Cancel on show the card no longer stands as one named element, so its own accessible
    // name is cleared.
    EXPECT_TRUE(card->accessibleName().isEmpty());
    EXPECT_EQ(setup.progressBar()->value(), 300);

    d.isRunning = false;
    d.activeModel = std::nullopt;
    d.downloadingID = std::nullopt;
    d.lastError = std::string("No connection");
    d.failedModelID = ModelID::whisper;
    EXPECT_EQ(setup.primaryButton()->text(), "Try Again");
    EXPECT_TRUE(setup.primaryButton()->isEnabled());
}

TEST_F(ModelWindows, TheStepDotsWidenTheCurrentDotAndColourTheDoneOnes) {
    ui::StepDots dots(1, 5);
    const auto rects = dots.dots();
    ASSERT_EQ(rects.size(), 5u);
    EXPECT_EQ(rects[1].width(), 18);
    EXPECT_EQ(rects[0].width(), 6);
    // The dots after the wide one start from its right edge, so widening a dot pushes them along
    // instead of covering them.
    EXPECT_EQ(rects[2].left(), rects[1].right() + 6);
    EXPECT_EQ(dots.label(), "Step 2 of 5");
}

TEST_F(ModelWindows, ThePercentageIsWrittenAsTheUsersLocaleWritesIt) {
    struct Case {
        const char* locale;
        const char* text;
    };
    // The expected texts hold a no-break space where the locale sets one before the sign. They are
    // UTF-8 bytes, hence fromUtf8() in the comparison.
    for (const Case& c : {Case{"en_US.UTF-8", "42%"}, Case{"de_DE.UTF-8", "42\u00a0%"},
                          Case{"de_AT.UTF-8", "42\u00a0%"}, Case{"C", "42%"}}) {
        test::ScopedLocale locale{c.locale};
        EXPECT_EQ(ui::ModelCard::percent(0.42), QString::fromUtf8(c.text)) << c.locale;
    }
    test::ScopedLocale german{"de_DE.UTF-8"};
    AppHarness h;
    auto& d = h.app().downloads;
    d.load();
    ui::ModelSettings page(h.app());
    d.activeModel = ModelID::whisper;
    // Gives "7", with no leading zero and no decimals. downloadingID stays unset, as the badge
    // does not need it.
    d.activePortion = 0.07;
    d.isRunning = true;
    EXPECT_EQ(page.card(ModelID::whisper)->badge()->title(), QString::fromUtf8("7\u00a0%"));
    d.isRunning = false;
}

// A change of step moves along the spring of response 0.5 s and damping fraction 0.85: the old
// icon leaves as the new one comes, and the wide dot moves on; under Reduce Motion the kit makes
// that a brief ease-out.
TEST_F(ModelWindows, AStepChangeMovesAlongTheSpringAndReduceMotionShortensIt) {
    AppHarness h;
    auto& app = h.app();
    ui::OnboardingView setup(app);
    app.setupStep = 1;  // not on screen: at once
    EXPECT_FALSE(setup.icon().leaving);
    EXPECT_EQ(setup.stepDots()->position(), 1);
    // Goes back to step 0 while still hidden, so that the change after show() is the first one to
    // animate.
    app.setupStep = 0;
    setup.show();
    app.setupStep = 1;
    auto icon = setup.icon();
    EXPECT_EQ(icon.step, 1);
    // The old icon's step, which happens to be 0. "Nothing is leaving" is the empty value tested
    // with EXPECT_FALSE, not this 0.
    EXPECT_EQ(icon.leaving, 0);
    EXPECT_EQ(icon.curve, ui::Curve::spring(0.5, 0.85));
    EXPECT_NEAR(icon.progress, 0, 1e-9);

    const ui::SpringMotion spring{0.5, 0.85};
    for (double t : {0.1, 0.2, 0.35}) {
        // Advances by the difference to reach the absolute time t: 0.1, 0.1, then 0.15 s. This
        // works because the clock still stood at 0 when the animation began; an earlier advance
        // would shift every sample.
        h.loop.advance(runtime::seconds(t - h.loop.elapsed().count() / 1e9));
        // drawn at the last frame, at most a sixtieth of a second ago
        const double earliest = 1 - spring.displacement(1, 0, t - ui::Animator::frameInterval) - 1e-6;
        // Progress is 1 minus the displacement left. Using the older frame as the lower bound
        // needs a rising curve: this spring first peaks near 0.47 s, and the last sample is at
        // 0.35 s.
        const double latest = 1 - spring.displacement(1, 0, t) + 1e-6;
        EXPECT_GE(setup.icon().progress, earliest) << t;
        EXPECT_LE(setup.icon().progress, latest) << t;
        // Between steps 0 and 1 the dots' position equals the icon's progress, so both must be
        // drawn from the same motion.
        EXPECT_NEAR(setup.stepDots()->position(), setup.icon().progress, 1e-9) << t;
        const auto dots = setup.stepDots()->dots();
        EXPECT_GT(dots[1].width(), ui::StepDots::height);  // the wide dot is on its way
        EXPECT_LT(dots[0].width(), ui::StepDots::wide);
    }
    h.loop.advance(runtime::seconds(1.5));
    icon = setup.icon();
    EXPECT_FALSE(icon.leaving);
    EXPECT_DOUBLE_EQ(icon.progress, 1);
    EXPECT_DOUBLE_EQ(setup.stepDots()->position(), 1);
    EXPECT_EQ(setup.stepDots()->dots()[1].width(), ui::StepDots::wide);

    auto& prefs = ui::A11yPrefs::shared();
    // The preferences are shared by the whole process, so the test sets this back at its end;
    // later tests would otherwise get the short curve.
    prefs.reduceMotion = true;
    app.setupStep = 2;
    EXPECT_EQ(setup.icon().curve, ui::Curve::easeOut(0.12));
    h.loop.advance(runtime::seconds(0.06));
    EXPECT_TRUE(setup.icon().leaving);
    // 0.14 s in all, which is past the 0.12 s ease-out by more than one frame of a sixtieth of a
    // second, so the last frame has been drawn.
    h.loop.advance(runtime::seconds(0.08));
    EXPECT_FALSE(setup.icon().leaving);
    EXPECT_EQ(setup.icon().step, 2);
    EXPECT_DOUBLE_EQ(setup.stepDots()->position(), 2);
    prefs.reduceMotion = false;
}
