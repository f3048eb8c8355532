/*
 * Checks that errorDescription picks its text by error type and by the locale in force: the two
 * timeout types share one sentence, the file-write error has its own, and a plain
 * std::runtime_error comes through with its message unchanged.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/ErrorDescription.hpp"
#include "dictation/AsyncDeadline.hpp"
#include "dictation/WhisperEngine.hpp"
#include "tests/support/ScopedLocale.hpp"

using namespace lark;

TEST(ErrorDescription, OurErrorsSpeakTheUsersLanguageOthersKeepTheirText) {
    {
        test::ScopedLocale german("de_DE.UTF-8");
        EXPECT_EQ(errorDescription(AsyncDeadline::TimedOut{}), "Das dauert zu lange.");
        EXPECT_EQ(errorDescription(runtime::TimedOut{}), "Das dauert zu lange.");
        EXPECT_EQ(errorDescription(FileWriteError{}), "Die Datei konnte nicht gesichert werden.");
    }
    // The German locale ended with the block above, so the two overrides do not overlap.
    test::ScopedLocale english("en_US.UTF-8");
    EXPECT_EQ(errorDescription(AsyncDeadline::TimedOut{}), "This is taking too long.");
    EXPECT_EQ(errorDescription(std::runtime_error("No microphone.")), "No microphone.");
}
