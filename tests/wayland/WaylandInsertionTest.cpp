// Text insertion on the Wayland session: the AT-SPI adapter into native Wayland fields of GTK 3,
// GTK 4 and Qt 6, read back each time, and the virtual keyboard where the accessibility write is
// refused or cannot be read back.
#include <QCoreApplication>

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "dictation/TextInserter.hpp"
#include "platform/fake/FakePasteboard.hpp"
#include "platform/fake/FakeSyntheticEvents.hpp"
#include "platform/linux/AtspiAccessibility.hpp"
#include "platform/linux/WaylandVirtualKeyboard.hpp"
#include "runtime/Spawn.hpp"
#include "runtime/SteadyClock.hpp"
#include "tests/support/FieldDoubles.hpp"
#include "tests/support/QtApp.hpp"
#include "tests/support/FieldsApp.hpp"

namespace lark {
namespace {

using test::FieldsApp;
using test::FieldsWorkspace;
using test::QtMain;
using test::RefusingAccessibility;
using namespace std::chrono_literals;

// Mixes ASCII with characters of two and three UTF-8 bytes, so a route that drops or mangles any
// of them fails the comparison. It must stay above fieldCases, which copies it during static
// initialization in order of definition.
const std::string dictated = "héllo ✓ 漢字 Ü";

// Synthetic events of the Wayland session: typing through the virtual keyboard, recorded.
class RecordingKeyboard final : public platform::SyntheticEvents {
public:
    linux_::WaylandVirtualKeyboard keyboard;
    std::vector<std::string> typed;
    // Recorded before the keyboard is tried, so even an attempt that types nothing shows up in
    // typed. The text comes by value because the coroutine frame has to own it.
    runtime::Task<std::size_t> typeText(std::string text) override {
        typed.push_back(text);
        co_return keyboard.type(text);
    }
    // Paste and click report failure, which leaves typeText as the one synthetic route that can
    // succeed.
    bool postPaste() override { return false; }
    bool postMouseClick(platform::MouseButton, double, double) override { return false; }
};

class WaylandInsertion : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::qtApplication(test::QtDisplay::desktop);
        accessibility_ = new linux_::AtspiAccessibility;
    }
    static void TearDownTestSuite() {
        delete accessibility_;
        accessibility_ = nullptr;
    }

    // Starts the application and waits until the adapter sees its field focused.
    std::unique_ptr<FieldsApp> start(const QString& program, const QStringList& args) {
        auto app = std::make_unique<FieldsApp>(program, args);
        // Expectations here are non-fatal, since a function returning a value cannot use ASSERT;
        // the caller gets the application even after a failure.
        EXPECT_TRUE(app->waitReady()) << program.toStdString() << " did not come up";
        workspace_.pid = app->pid();
        // Both the process id and the inserter's own judgement must agree: a field left focused in
        // another process, or a focused element that takes no text, keeps the wait going.
        EXPECT_TRUE(test::runQtUntil([&] {
            auto e = accessibility_->focusedElement();
            return e && e->processIdentifier() == app->pid() && inserter_.isTextTarget(e);
        }, 10s)) << "its field did not take the focus: " << [&] {
            auto e = accessibility_->focusedElement();
            return e ? e->role().value_or("?") + " of " + std::to_string(e->processIdentifier().value_or(0))
                     : std::string("nothing focused");
        }() << " (app " << app->pid() << ")";
        return app;
    }

    bool insert(const std::string& text) {
        std::optional<bool> out;
        // The lambda captures nothing and gets everything as parameters, which the coroutine frame
        // keeps; captures would die with the temporary lambda at the end of this statement.
        auto handle = runtime::spawn(main_, [](TextInserter& i, std::string t, std::optional<bool>* o) -> runtime::Task<> {
            o->emplace(co_await i.insertText(std::move(t), true));
        }(inserter_, text, &out));
        EXPECT_TRUE(test::runQtUntil([&] { return handle.isDone(); }, 10s));
        // An exception inside the task surfaces here as a test failure instead of passing for a
        // plain false.
        if (auto e = handle.error()) std::rethrow_exception(e);
        return out.value_or(false);
    }

    // The element's whole text over the adapter: the longest range it can read.
    static std::string readAll(const platform::Element& e) {
        // An empty range that cannot be read marks an unreadable element, kept apart from a
        // readable one with empty text.
        if (!e || !e->textInRange({0, 0})) return "<unreadable>";
        // Binary search, relying on the adapter refusing a range that runs past the end. With 12
        // readable positions, 2048 down to 16 fail, 8 and 12 succeed, 14 and 13 fail, and low ends
        // at 12. Longer texts are cut at 4096.
        std::int64_t low = 0, high = 4096;
        while (low < high) {
            // Rounds up so the search ends: with low 12 and high 13, rounding down would give 12
            // again and low would never move.
            const auto mid = (low + high + 1) / 2;
            if (e->textInRange({0, mid})) {
                low = mid;
            } else {
                high = mid - 1;
            }
        }
        return e->textInRange({0, low}).value_or("<unreadable>");
    }

    // Shared by the suite and created before the first fixture object, whose inserter_
    // dereferences it while being constructed.
    static inline linux_::AtspiAccessibility* accessibility_ = nullptr;
    FieldsWorkspace workspace_;
    fake::FakePasteboard pasteboard_;
    RecordingKeyboard events_;
    QtMain main_;
    runtime::SteadyClock clock_;
    // Declared last because its initializer uses the members above, which are constructed in
    // declaration order and destroyed after it.
    TextInserter inserter_{*accessibility_, pasteboard_, events_, workspace_, main_, clock_};
};

struct FieldCase {
    const char* name;
    const char* program;
    QStringList args;
    // The field's whole content afterwards, including any text it started with.
    std::string expected;
    bool reportsItself;  // the application prints the entry's text (read back there too)
};

// For GTK 4 the first argument fills the entry, the second the text view, and the third picks the
// field under test. Rows starting with "start " also check that the insertion goes after existing
// text.
const FieldCase fieldCases[] = {
    {"GTK 3 entry", LARK_TEXT_FIELDS_APP, {"--wayland"}, dictated, false},
    {"Qt 6 line edit", LARK_QT_FIELDS_APP, {"start "}, "start " + dictated, false},
    {"GTK 4 text view", LARK_GTK4_FIELDS_APP, {"", "start ", "view"}, "start " + dictated, false},
    {"GTK 4 entry, empty", LARK_GTK4_FIELDS_APP, {"", "", "entry"}, dictated, true},
    {"GTK 4 entry", LARK_GTK4_FIELDS_APP, {"start ", "", "entry"}, "start " + dictated, true},
};

TEST_F(WaylandInsertion, AccessibilityWritesReadBackInEveryToolkit) {
    for (const auto& c : fieldCases) {
        SCOPED_TRACE(c.name);
        auto app = start(c.program, c.args);
        inserter_.beginLiveInsertion();
        ASSERT_NE(inserter_.insertionTarget(), nullptr);
        EXPECT_TRUE(insert(dictated));
        // Polled with a freshly fetched element each time, as the change may not be readable at
        // once.
        EXPECT_TRUE(test::runQtUntil([&] { return readAll(accessibility_->focusedElement()) == c.expected; }))
            << readAll(accessibility_->focusedElement());
        // A second witness that does not pass through the accessibility bus: what the application
        // itself printed.
        if (c.reportsItself) {
            EXPECT_TRUE(test::runQtUntil([&] { return app->reported("entry") == c.expected; }))
                << app->reported("entry").value_or("");
        }
        // Shows that the accessibility write did the work; a fallback to typing would give the
        // same field text.
        EXPECT_TRUE(events_.typed.empty());
        inserter_.endLiveInsertion();
    }
}

TEST_F(WaylandInsertion, LiveTextIsReplacedInPlaceInAGtk4Entry) {
    auto app = start(LARK_GTK4_FIELDS_APP, {"", "", "entry"});
    inserter_.beginLiveInsertion();
    const auto target = inserter_.insertionTarget();
    ASSERT_NE(target, nullptr);
    // Each call must replace the previous text. If they appended, the entry would end up as
    // "héllohéllo ✓" and more, not as the dictated text alone.
    EXPECT_TRUE(inserter_.replaceLiveText("héllo", target));
    EXPECT_TRUE(inserter_.replaceLiveText("héllo ✓", target));
    EXPECT_TRUE(insert(dictated));
    EXPECT_TRUE(test::runQtUntil([&] { return app->reported("entry") == dictated; })) << app->reported("entry").value_or("");
    EXPECT_TRUE(events_.typed.empty());
}

TEST_F(WaylandInsertion, ARefusedWriteIsTypedByTheVirtualKeyboard) {
    // Wraps the real adapter for the local inserter only; start() and readAll still go through the
    // real one.
    RefusingAccessibility refusing(*accessibility_);
    TextInserter inserter(refusing, pasteboard_, events_, workspace_, main_, clock_);
    for (const auto& c : fieldCases) {
        SCOPED_TRACE(c.name);
        // events_ outlives the loop's rounds, so without this the second case would find two
        // entries where exactly one is expected.
        events_.typed.clear();
        auto app = start(c.program, c.args);
        inserter.beginLiveInsertion();
        std::optional<bool> out;
        auto handle = runtime::spawn(main_, [](TextInserter& i, std::optional<bool>* o) -> runtime::Task<> {
            o->emplace(co_await i.insertText(dictated, true));
        }(inserter, &out));
        ASSERT_TRUE(test::runQtUntil([&] { return handle.isDone(); }, 10s));
        EXPECT_EQ(out, true);
        // Typed once and in one piece, with no retry and no splitting.
        EXPECT_EQ(events_.typed, std::vector<std::string>{dictated});
        EXPECT_TRUE(test::runQtUntil([&] { return readAll(accessibility_->focusedElement()) == c.expected; }))
            << readAll(accessibility_->focusedElement());
        EXPECT_TRUE(pasteboard_.items.empty());  // typed, not pasted
        // the user's next key goes after it
        ASSERT_EQ(events_.keyboard.type("x"), 1u);
        EXPECT_TRUE(test::runQtUntil([&] { return readAll(accessibility_->focusedElement()) == c.expected + "x"; }))
            << readAll(accessibility_->focusedElement());
        inserter.endLiveInsertion();
    }
}

TEST_F(WaylandInsertion, TheVirtualKeyboardRefusesATextThatIsNotUtf8) {
    // The bytes ff and fe cannot occur in UTF-8. The valid "ok " before them is not typed either,
    // so the count is 0 and not 3.
    EXPECT_EQ(events_.keyboard.type(std::string("ok \xff\xfe")), 0u);
    EXPECT_EQ(events_.keyboard.type(""), 0u);
}

}  // namespace
}  // namespace lark
