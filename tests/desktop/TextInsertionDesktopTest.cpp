// Text insertion against a real desktop: the AT-SPI, clipboard and XTest adapters with a GTK
// window of text fields, read back over the accessibility bus each time.
#include <atspi/atspi.h>

#include <QApplication>
#include <QClipboard>
#include <QProcess>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/AppModel.hpp"
#include "dictation/TextInserter.hpp"
#include "platform/linux/AtspiAccessibility.hpp"
#include "platform/linux/QtPasteboard.hpp"
#include "platform/linux/XTestSyntheticEvents.hpp"
#include "runtime/Spawn.hpp"
#include "runtime/SteadyClock.hpp"
#include "runtime/ThreadPool.hpp"
#include "base/AppFolders.hpp"
#include "platform/linux/WhisperSpeechComponent.hpp"
#include "tests/support/AppHarness.hpp"
#include "tests/support/InstalledTinyWhisper.hpp"
#include "tests/support/Speech.hpp"
#include "tests/desktop/HeldKeys.hpp"
#include "tests/support/FieldDoubles.hpp"
#include "tests/support/FieldsApp.hpp"

// The accessibility library keeps a string it was sent while dispatching for the life of the
// process. Its frames show only in a full unwind. (One definition for the whole desktop test
// program.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libatspi.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace lark {
namespace {

using namespace std::chrono_literals;
using platform::TextRange;
using test::FieldsWorkspace;
using test::QtMain;
using test::RefusingAccessibility;

QGuiApplication& guiApplication() {
    if (auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return *existing;
    static int argc = 1;
    static char name[] = "test_desktop";
    static char* argv[] = {name, nullptr};
    static auto* created = new QApplication(argc, argv);
    return *created;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// --- raw AT-SPI, to drive and read the GTK fields from outside the adapters ----------------------

AtspiAccessible* findByName(AtspiAccessible* acc, const std::string& name, int depth = 0) {
    gchar* n = atspi_accessible_get_name(acc, nullptr);
    const bool match = n && name == n;
    g_free(n);
    if (match) return static_cast<AtspiAccessible*>(g_object_ref(acc));
    if (depth > 12) return nullptr;
    const gint count = atspi_accessible_get_child_count(acc, nullptr);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(acc, i, nullptr);
        if (!child) continue;
        AtspiAccessible* found = findByName(child, name, depth + 1);
        g_object_unref(child);
        if (found) return found;
    }
    return nullptr;
}

AtspiAccessible* findInApplication(int pid, const std::string& name) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* found = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < apps && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid) found = findByName(app, name);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

std::string fieldText(AtspiAccessible* field) {
    AtspiText* text = atspi_accessible_get_text_iface(field);
    gchar* s = atspi_text_get_text(text, 0, -1, nullptr);
    std::string out = s ? s : "";
    g_free(s);
    g_object_unref(text);
    return out;
}

// Sets the field's text and puts the cursor after `cursorAfter` code points.
void resetField(AtspiAccessible* field, const std::string& contents, int cursorAfter) {
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(field);
    atspi_editable_text_set_text_contents(editable, contents.c_str(), nullptr);
    g_object_unref(editable);
    AtspiText* text = atspi_accessible_get_text_iface(field);
    if (atspi_text_get_n_selections(text, nullptr) > 0) atspi_text_remove_selection(text, 0, nullptr);
    atspi_text_set_caret_offset(text, cursorAfter, nullptr);
    g_object_unref(text);
}

class TextInsertionDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the desktop services are not running";
        guiApplication();
        accessibility_ = new linux_::AtspiAccessibility;
        fields_ = new test::FieldsApp(LARK_TEXT_FIELDS_APP, {});
        ASSERT_TRUE(fields_->waitReady(10s)) << "the text fields application did not come up";
        pid_ = fields_->pid();
    }
    static void TearDownTestSuite() {
        delete fields_;
        fields_ = nullptr;
        delete accessibility_;
        accessibility_ = nullptr;
    }

    void SetUp() override {
        workspace_.pid = pid_;
        for (const char* name : {"entry", "secret", "view"}) {
            AtspiAccessible* found = nullptr;
            ASSERT_TRUE(pumpUntil([&] { return (found = findInApplication(pid_, name)) != nullptr; }))
                << name << " is not on the accessibility bus";
            (std::string(name) == "entry" ? entry_ : std::string(name) == "secret" ? secret_ : view_) = found;
        }
    }
    void TearDown() override {
        for (auto* a : {entry_, secret_, view_}) {
            if (a) g_object_unref(a);
        }
    }

    // Gives the field the focus and waits until the adapter reports it.
    void focus(AtspiAccessible* field, const std::string& role) {
        AtspiComponent* component = atspi_accessible_get_component_iface(field);
        atspi_component_grab_focus(component, nullptr);
        g_object_unref(component);
        ASSERT_TRUE(pumpUntil([&] {
            auto e = accessibility_->focusedElement();
            return e && e->role() == role;
        })) << "the focus did not reach the " << role;
    }

    template <class T>
    T runOnMain(runtime::Task<T> task) {
        std::optional<T> out;
        auto handle = runtime::spawn(main_, [](runtime::Task<T> t, std::optional<T>* o) -> runtime::Task<> {
            o->emplace(co_await std::move(t));
        }(std::move(task), &out));
        EXPECT_TRUE(pumpUntil([&] { return handle.isDone(); }, 10s));
        if (auto e = handle.error()) std::rethrow_exception(e);
        return *out;
    }

    static inline linux_::AtspiAccessibility* accessibility_ = nullptr;
    static inline test::FieldsApp* fields_ = nullptr;
    static inline int pid_ = 0;

    AtspiAccessible* entry_ = nullptr;
    AtspiAccessible* secret_ = nullptr;
    AtspiAccessible* view_ = nullptr;
    FieldsWorkspace workspace_;
    linux_::QtPasteboard pasteboard_;
    linux_::XTestSyntheticEvents events_;
    QtMain main_;
    runtime::SteadyClock clock_;
    TextInserter inserter_{*accessibility_, pasteboard_, events_, workspace_, main_, clock_};
};

TEST_F(TextInsertionDesktop, FieldsReportTheirRolesProcessAndWindow) {
    focus(secret_, platform::roles::secureTextField);
    focus(view_, platform::roles::textArea);
    focus(entry_, platform::roles::textField);
    auto entry = accessibility_->focusedElement();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->processIdentifier(), pid_);
    EXPECT_TRUE(entry->isSelectedTextSettable());
    EXPECT_EQ(inserter_.editableTarget(entry) != nullptr, true);
    std::vector<std::string> above;
    for (auto e = entry->parent(); e; e = e->parent()) above.push_back(e->role().value_or("none"));
    ASSERT_GE(above.size(), 2u);  // ... the window, the application, and nothing above it
    EXPECT_EQ(above[above.size() - 2], platform::roles::window);
    EXPECT_EQ(above.back(), platform::roles::application);
}

TEST_F(TextInsertionDesktop, LiveTextIsTypedReplacedAndRemovedInPlace) {
    struct Case {
        AtspiAccessible* field;
        const char* role;
    };
    for (const auto& c : {Case{entry_, platform::roles::textField}, Case{view_, platform::roles::textArea}}) {
        SCOPED_TRACE(c.role);
        AtspiAccessible* field = c.field;
        focus(field, c.role);
        // an emoji before the cursor: UTF-16 offset 8, code point 7
        const std::string before = "\U0001F600 Dear ", after = "-- Ann";
        resetField(field, before + after, 7);
        inserter_.beginLiveInsertion();
        ASSERT_NE(inserter_.insertionTarget(), nullptr);

        for (const std::string text : {"Hello w\u00f6rld \U0001F44D ", "Hi ", "Hi there, cafe\u0301 ", ""}) {
            SCOPED_TRACE(text);
            ASSERT_TRUE(inserter_.replaceLiveText(text, inserter_.insertionTarget()));
            EXPECT_EQ(fieldText(field), before + text + after);
            EXPECT_EQ(inserter_.liveRange(), (TextRange{8, utf16Length(text)}));
        }
        ASSERT_TRUE(inserter_.replaceLiveText("once more", inserter_.insertionTarget()));
        EXPECT_EQ(inserter_.insertionTarget()->selectedText(), "once more");
        inserter_.endLiveInsertion();
        EXPECT_EQ(fieldText(field), before + after);

        // a whole dictation: live text, then the final text in its place
        inserter_.beginLiveInsertion();
        ASSERT_TRUE(inserter_.replaceLiveText("final tex", inserter_.insertionTarget()));
        EXPECT_TRUE(runOnMain(inserter_.insertText("Final text. ", true)));
        EXPECT_EQ(fieldText(field), before + "Final text. " + after);
    }
}

TEST_F(TextInsertionDesktop, TheUsersEditStopsTheReplacement) {
    focus(entry_, platform::roles::textField);
    resetField(entry_, "", 0);
    inserter_.beginLiveInsertion();
    ASSERT_TRUE(inserter_.replaceLiveText("Hello world", inserter_.insertionTarget()));
    resetField(entry_, "Hello, my world", 5);  // the user rewrote it
    EXPECT_FALSE(inserter_.replaceLiveText("Hello world again", inserter_.insertionTarget()));
    EXPECT_EQ(fieldText(entry_), "Hello, my world");
    inserter_.endLiveInsertion();
    EXPECT_EQ(fieldText(entry_), "Hello, my world");
}

TEST_F(TextInsertionDesktop, TheSelectionIsReadAndSetInUtf16Units) {
    focus(view_, platform::roles::textArea);
    resetField(view_, "\U0001F600 alpha beta", 0);
    auto view = accessibility_->focusedElement();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(view->setSelectedTextRange(TextRange{9, 4}));
    EXPECT_EQ(inserter_.selectedTextOfFocusedElement(), "beta");
    EXPECT_EQ(view->selectedTextRange(), (TextRange{9, 4}));
    EXPECT_EQ(view->textInRange(TextRange{0, 2}), "\U0001F600");
    EXPECT_EQ(view->textInRange(TextRange{0, 1}), std::nullopt);  // half an emoji
    EXPECT_EQ(view->textInRange(TextRange{9, 40}), std::nullopt);
    ASSERT_TRUE(view->setSelectedTextRange(TextRange{3, 0}));
    EXPECT_EQ(inserter_.selectedTextOfFocusedElement(), "");
}

// A field that takes the deletion of the selection but refuses what should replace it: the
// user's selected text is put back, selected as it was, and the write counts as refused (so the
// paste can take over). What the field does take replaces the selection.
TEST_F(TextInsertionDesktop, ARefusedReplacementPutsTheSelectedTextBack) {
    AtspiAccessible* digitless = findInApplication(pid_, "digitless");
    ASSERT_NE(digitless, nullptr);
    focus(digitless, platform::roles::textField);
    resetField(digitless, "keep TH\u00cfS text", 0);
    auto field = accessibility_->focusedElement();
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(field->setSelectedTextRange(TextRange{5, 4}));

    EXPECT_FALSE(field->setSelectedText("42 of them"));
    EXPECT_EQ(fieldText(digitless), "keep TH\u00cfS text");
    EXPECT_EQ(field->selectedText(), "TH\u00cfS");

    EXPECT_TRUE(field->setSelectedText("th\u00e4t"));
    EXPECT_EQ(fieldText(digitless), "keep th\u00e4t text");
    g_object_unref(digitless);
}

TEST_F(TextInsertionDesktop, ARefusedWriteIsPastedAndTheClipboardPutBack) {
    focus(entry_, platform::roles::textField);
    resetField(entry_, "Note: ", 6);
    pasteboard_.setString("what the user had copied");
    RefusingAccessibility refusing(*accessibility_);
    TextInserter inserter(refusing, pasteboard_, events_, workspace_, main_, clock_);
    inserter.beginLiveInsertion();
    ASSERT_NE(inserter.insertionTarget(), nullptr);
    // The user has moved on to the text view: the entry takes the focus back, keeping its cursor
    // (it would select all its text on its own).
    focus(view_, platform::roles::textArea);

    EXPECT_TRUE(runOnMain(inserter.insertText("pasted \u2713 text", true)));
    EXPECT_TRUE(inserter.pastedViaClipboard());
    EXPECT_TRUE(pumpUntil([&] { return fieldText(entry_) == "Note: pasted \u2713 text"; }))
        << fieldText(entry_);
    EXPECT_TRUE(pumpUntil([&] { return pasteboard_.string() == "what the user had copied"; }));
    // the user's next key goes after it
    ASSERT_TRUE(testing_desktop::fakeKey("x", true));
    ASSERT_TRUE(testing_desktop::fakeKey("x", false));
    EXPECT_TRUE(pumpUntil([&] { return fieldText(entry_) == "Note: pasted \u2713 textx"; })) << fieldText(entry_);
}

// The user has moved on and the field cannot take the focus back: no key and no paste chord
// goes to whatever has the keyboard now, and the clipboard stays as it was.
TEST_F(TextInsertionDesktop, NothingIsPastedWhereTheTargetHasNoFocus) {
    focus(entry_, platform::roles::textField);
    resetField(entry_, "Note: ", 6);
    resetField(view_, "", 0);
    pasteboard_.setString("what the user had copied");
    const auto changes = pasteboard_.changeCount();
    RefusingAccessibility refusing(*accessibility_);
    refusing.refusesFocus = true;  // the entry's focus request does nothing
    TextInserter inserter(refusing, pasteboard_, events_, workspace_, main_, clock_);
    inserter.beginLiveInsertion();
    ASSERT_NE(inserter.insertionTarget(), nullptr);
    focus(view_, platform::roles::textArea);
    EXPECT_FALSE(runOnMain(inserter.insertText("pasted \u2713 text", true)));
    pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(fieldText(entry_), "Note: ");
    EXPECT_EQ(fieldText(view_), "");
    EXPECT_EQ(pasteboard_.changeCount(), changes);
}

TEST_F(TextInsertionDesktop, TheClipboardKeepsEveryFormatAndCountsOthersChanges) {
    const auto start = pasteboard_.changeCount();
    // another client owns the clipboard with HTML only
    QProcess owner;
    owner.start("xclip", {"-quiet", "-selection", "clipboard", "-t", "text/html", "-i"});
    ASSERT_TRUE(owner.waitForStarted(5000));
    owner.write("<b>bold</b>");
    owner.closeWriteChannel();
    ASSERT_TRUE(pumpUntil([&] { return pasteboard_.changeCount() > start; }));
    const auto afterOwner = pasteboard_.changeCount();

    platform::PasteboardContents saved;
    ASSERT_TRUE(pumpUntil([&] {
        saved = pasteboard_.contents();
        return !saved.empty();
    }));
    EXPECT_NE(std::find(saved.begin(), saved.end(), platform::PasteboardItem{"text/html", "<b>bold</b>"}), saved.end());
    EXPECT_EQ(pasteboard_.string(), std::nullopt);

    pasteboard_.setString("ours");
    pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(pasteboard_.changeCount(), afterOwner + 1);  // our own write counts once
    EXPECT_EQ(pasteboard_.string(), "ours");

    pasteboard_.setContents(saved);
    QProcess reader;
    reader.start("xclip", {"-o", "-selection", "clipboard", "-t", "text/html"});
    ASSERT_TRUE(pumpUntil([&] { return reader.state() == QProcess::NotRunning; }));
    EXPECT_EQ(reader.readAllStandardOutput().toStdString(), "<b>bold</b>");
    if (owner.state() != QProcess::NotRunning) {
        owner.kill();
        owner.waitForFinished(2000);
    }
}

TEST_F(TextInsertionDesktop, ThePasteChordArrivesCleanWhileTheUserHoldsTheDictationKey) {
    focus(view_, platform::roles::textArea);
    resetField(view_, "", 0);
    EXPECT_FALSE(events_.focusIsTerminal());
    pasteboard_.setString("chord");
    // Alt+Control+V is no paste: the held Alt must not reach the chord.
    ASSERT_TRUE(testing_desktop::fakeKey("Alt_L", true));
    ASSERT_TRUE(events_.postPaste());
    EXPECT_TRUE(pumpUntil([&] { return fieldText(view_) == "chord"; })) << fieldText(view_);
    EXPECT_TRUE(testing_desktop::isKeyDown("Alt_L"));  // still held, as the user holds it
    EXPECT_FALSE(testing_desktop::isKeyDown("Control_L"));
    testing_desktop::fakeKey("Alt_L", false);
}

// The application model over the real accessibility bus, clipboard and synthetic input; every
// other port, and the language model (scripted), are fakes. With `realSpeech` the speech
// component is the Linux Whisper component over a tiny model, installed as the download manager
// lays it out, that says `tinyPhrase` whatever it hears.
class AppDesktop : public TextInsertionDesktop {
protected:
    static constexpr const char* tinyPhrase = "Hello from the tiny model.";

    explicit AppDesktop(bool realSpeech = false) {
        if (realSpeech) {
            test::installTinyWhisper(folders::models(), tinyPhrase);
            test::AppHarness::writeSettings({{"setupCompleted", true}, {"polishEnabled", false}});
            permissions_.microphone = platform::MicrophoneAuthorization::authorized;
            whisper_ = std::make_unique<linux_::WhisperSpeechComponent>(
                pool_, 2, [](const std::string&) {}, [] { return linux_::SpeechMachine{true, 16ull << 30}; });
        } else {
            test::AppHarness::installRequiredModels();
            test::AppHarness::writeSettings({{"setupCompleted", true}});
        }
        permissions_.accessibilityTrusted = true;
        platform::SpeechComponent& speech = whisper_ ? static_cast<platform::SpeechComponent&>(*whisper_) : speechComponent_;
        model_ = std::make_unique<AppModel>(
            runtime::Runtime{main_, pool_, clock_},
            platform::Platform{workspace_, permissions_, loginItem_, urlOpener_, windows_,
                               microphone_, systemAudio_, mediaDecoder_, http_, processes_,
                               speech, speechToolkit_, languageModels_, tokenizers_,
                               keyEvents_, shortcuts_, hotKeys_, hotkeyLog_, userDefaults_,
                               *accessibility_, pasteboard_, events_},
            Surfaces{overlay_, palette_}, "https://hub.test/");
    }
    ~AppDesktop() override {
        model_.reset();
        pumpUntil([] { return false; }, 100ms);  // the model's cancelled tasks end
    }

    // Gives the entry the contents, selects `length` code points after `from` and opens the
    // rewrite window over that selection.
    void openOverEntry(const std::string& contents, int from, int length, const std::string& selected) {
        focus(entry_, platform::roles::textField);
        resetField(entry_, contents, 0);
        AtspiText* text = atspi_accessible_get_text_iface(entry_);
        atspi_text_add_selection(text, from, from + length, nullptr);
        g_object_unref(text);
        ASSERT_TRUE(pumpUntil([&] { return inserter_.selectedTextOfFocusedElement() == selected; }));
        model_->openRewrite();
        ASSERT_TRUE(model_->showRewrite.get());
        EXPECT_EQ(model_->rewriteText.get(), selected);
    }

    void rewrite(std::string reply) {
        languageModels_.replies.push_back({std::move(reply), false});
        auto handle = runtime::spawn(main_, model_->runRewrite("Improve it."));
        ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }, 10s));
    }

    test::TempHome home_;
    runtime::ThreadPool pool_{2};
    fake::FakePermissions permissions_;
    fake::FakeLoginItem loginItem_;
    fake::FakeUrlOpener urlOpener_;
    fake::FakeWindowSystem windows_;
    fake::FakeAudioInput microphone_;
    fake::FakeSystemAudioSource systemAudio_;
    fake::FakeMediaDecoder mediaDecoder_;
    fake::FakeHttpClient http_;
    fake::FakeProcessLauncher processes_;
    fake::FakeSpeechComponent speechComponent_{clock_};
    std::unique_ptr<linux_::WhisperSpeechComponent> whisper_;
    fake::FakeSpeechToolkit speechToolkit_;
    fake::FakeLanguageModelRuntime languageModels_{clock_};
    fake::FakeTokenizerLibrary tokenizers_{clock_};
    fake::FakeKeyEventSource keyEvents_;
    UserDefaults userDefaults_{UserDefaults::defaultFile()};  // in the private home
    fake::FakeGlobalShortcuts shortcuts_{main_, userDefaults_};
    fake::FakeHotKeyProbe hotKeys_;
    fake::FakeLog hotkeyLog_;
    test::FakeOverlayPanel overlay_;
    test::FakeCommandPalette palette_;
    std::unique_ptr<AppModel> model_;
};

class RewriteDesktop : public AppDesktop {};

TEST_F(RewriteDesktop, TheSelectionOfARealFieldIsRewrittenInPlace) {
    ASSERT_NO_FATAL_FAILURE(openOverEntry("make \u00fcber this better", 10, 4, "this"));

    rewrite("that \u2713");
    EXPECT_TRUE(pumpUntil([&] { return fieldText(entry_) == "make \u00fcber that \u2713 better"; }))
        << fieldText(entry_);
    ASSERT_EQ(model_->history.entries().get().size(), 1u);
    EXPECT_EQ(model_->history.entries().get().front().polished, "that \u2713");
    EXPECT_FALSE(model_->pendingCopyText.get());
    EXPECT_EQ(model_->phase.get(), CapturePhase::idle());
    // the caret after the rewritten text, nothing selected
    ASSERT_TRUE(testing_desktop::fakeKey("x", true));
    ASSERT_TRUE(testing_desktop::fakeKey("x", false));
    EXPECT_TRUE(pumpUntil([&] { return fieldText(entry_) == "make \u00fcber that \u2713x better"; }))
        << fieldText(entry_);
}

TEST_F(RewriteDesktop, AFocusThatMovedToAnotherFieldLeavesBothAsTheyWere) {
    ASSERT_NO_FATAL_FAILURE(openOverEntry("keep this", 5, 4, "this"));

    focus(view_, platform::roles::textArea);
    resetField(view_, "someone else's text", 3);
    rewrite("that");
    pumpUntil([] { return false; }, 300ms);  // a paste, had there been one, would have landed
    EXPECT_EQ(fieldText(entry_), "keep this");
    EXPECT_EQ(fieldText(view_), "someone else's text");
    EXPECT_EQ(model_->pendingCopyText.get(), std::optional<std::string>("that"));
    EXPECT_TRUE(model_->history.entries().get().empty());  // it reached no field
}

class DictationDesktop : public AppDesktop {};

// A whole dictation into the GTK entry, held and hands-free, then one key of the user's own: the
// key goes after the dictation, which is not left selected to be typed over.
TEST_F(DictationDesktop, TheNextKeyGoesAfterTheDictation) {
    permissions_.microphone = platform::MicrophoneAuthorization::authorized;
    model_->settings.polishEnabled = false;
    for (const bool handsFree : {false, true}) {
        SCOPED_TRACE(handsFree ? "hands-free" : "held");
        focus(entry_, platform::roles::textField);
        resetField(entry_, "Note: ", 6);
        for (int i = 0; i < 100; ++i) speechComponent_.reply("en", {{"see you at noon."}});
        model_->dictationKeyPressed();
        if (handsFree) model_->dictationKeyReleased(0.1);
        ASSERT_TRUE(pumpUntil([&] { return microphone_.captures.running() == 1; }, 10s));
        microphone_.feed(test::tone(1.0));
        // the live text stands in the field, selected while it may still change
        ASSERT_TRUE(pumpUntil([&] { return fieldText(entry_) == "Note: see you at noon."; }, 20s)) << fieldText(entry_);
        if (handsFree) {
            model_->dictationKeyPressed();
        } else {
            model_->dictationKeyReleased(2.0);
        }
        ASSERT_TRUE(pumpUntil([&] { return model_->phase.get().is(CapturePhase::Case::idle); }, 20s));
        EXPECT_FALSE(model_->pendingCopyText.get());
        const std::string dictated = fieldText(entry_);
        EXPECT_EQ(inserter_.selectedTextOfFocusedElement(), "");

        ASSERT_TRUE(testing_desktop::fakeKey("x", true));
        ASSERT_TRUE(testing_desktop::fakeKey("x", false));
        EXPECT_TRUE(pumpUntil([&] { return fieldText(entry_) == dictated + "x"; })) << fieldText(entry_);
        speechComponent_.replies.clear();
        model_->dismissPendingCopy();
    }
}

// A whole dictation with the real speech component: the tiny model loads from the models folder
// when the key goes down, the live passes and the final pass run the engine, and the transcript
// is typed into the GTK entry.
class WhisperDictationDesktop : public AppDesktop {
protected:
    WhisperDictationDesktop() : AppDesktop(true) {}
};

TEST_F(WhisperDictationDesktop, ADictationTypesTheTranscriptIntoTheField) {
    focus(entry_, platform::roles::textField);
    resetField(entry_, "", 0);
    auto speech = engines::whisper::testing::spokenSamples("Please write this down for me.");
    speech.resize(speech.size() + 16000, 0.0f);  // and a second of quiet after it

    model_->dictationKeyPressed();
    ASSERT_TRUE(pumpUntil([&] { return microphone_.captures.running() == 1; }, 10s));
    for (std::size_t at = 0; at < speech.size(); at += 1600) {
        microphone_.feed(std::span<const float>(speech).subspan(at, std::min<std::size_t>(1600, speech.size() - at)));
    }
    // the live text arrives while the key is still held
    EXPECT_TRUE(pumpUntil([&] { return fieldText(entry_) == tinyPhrase; }, 120s)) << fieldText(entry_);
    model_->dictationKeyReleased(5.0);
    ASSERT_TRUE(pumpUntil([&] { return model_->phase.get().is(CapturePhase::Case::idle); }, 180s));

    EXPECT_EQ(fieldText(entry_), tinyPhrase);
    ASSERT_EQ(model_->history.entries().get().size(), 1u);
    EXPECT_EQ(model_->history.entries().get().front().raw, tinyPhrase);
    EXPECT_FALSE(model_->pendingCopyText.get());
}

}  // namespace
}  // namespace lark
