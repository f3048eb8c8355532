/*
 * Checks the texts and names that depend on the language of the environment, together with the
 * tables of speech choices, dictation keys and rewrite actions. The locale is read from
 * environment variables at each call, so a test changes the variables and simply asks again.
 * Stored names are fixed identifiers that must convert back to their own value, whereas shown
 * names follow the locale and are not accepted as stored ones.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/Localization.hpp"
#include "app/RewriteAction.hpp"
#include "app/SettingsStore.hpp"
#include "base/SpeechChoice.hpp"
#include "tests/support/ScopedLocale.hpp"

using namespace lark;

TEST(Localization, GermanOnlyWhenTheLocaleLanguageIsGerman) {
    // Only the language part before "_", "." or "@" decides, so the region, encoding and modifier
    // make no difference: "de_DE@euro" is German just as "de" is.
    const struct {
        const char* locale;
        const char* expected;
    } cases[] = {
        {"de", "Kürzen"},           {"de_DE", "Kürzen"},       {"de_AT", "Kürzen"},
        {"de_CH.UTF-8", "Kürzen"},  {"de_DE@euro", "Kürzen"},  {"en", "Shorten"},
        {"en_US.UTF-8", "Shorten"}, {"fr_FR", "Shorten"},
        {"C", "Shorten"},           {"C.UTF-8", "Shorten"},    {"POSIX", "Shorten"},
        {"", "Shorten"},  // no locale at all: no language
    };
    for (const auto& c : cases) {
        test::ScopedLocale locale(c.locale);
        EXPECT_EQ(localizedText("Shorten", "Kürzen"), c.expected) << "locale " << c.locale;
    }
}

TEST(Localization, FollowsTheCLibraryOrderOfVariablesAndIsAskedAtEveryCall) {
    // Starts with no locale, so that each variable set below is the only thing changed. They are
    // added from the weakest to the strongest: LANG, LC_MESSAGES, LC_ALL.
    test::ScopedLocale none("");
    ::setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(localizedText("Shorten", "Kürzen"), "Kürzen");
    ::setenv("LC_MESSAGES", "en_GB.UTF-8", 1);
    EXPECT_EQ(localizedText("Shorten", "Kürzen"), "Shorten");
    ::setenv("LC_ALL", "de_AT.UTF-8", 1);
    EXPECT_EQ(localizedText("Shorten", "Kürzen"), "Kürzen");
    ::setenv("LC_ALL", "", 1);  // an empty variable does not count
    // With LC_ALL empty, LC_MESSAGES decides again and gives English. Had LANG been consulted
    // next, the result would be German.
    EXPECT_EQ(localizedText("Shorten", "Kürzen"), "Shorten");
}

TEST(SpeechChoice, TableOrderCodesAndNames) {
    const auto all = allSpeechChoices();
    // The size and the positions below fix the table's order, so adding or moving a choice means
    // changing this test as well.
    ASSERT_EQ(all.size(), 58u);
    EXPECT_EQ(all.front(), SpeechChoice::automatic);
    EXPECT_EQ(all[1], SpeechChoice::german);
    EXPECT_EQ(all[2], SpeechChoice::english);
    EXPECT_EQ(all.back(), SpeechChoice::galician);
    EXPECT_EQ(info(SpeechChoice::automatic),
              (SpeechChoiceInfo{std::nullopt, "Automatic", "Automatisch"}));
    EXPECT_EQ(info(SpeechChoice::cantonese).code, "yue");
    EXPECT_EQ(info(SpeechChoice::french),
              (SpeechChoiceInfo{"fr", "French", "Französisch"}));
    for (const auto choice : all) {
        // every stored name makes its own choice again
        EXPECT_EQ(speechChoiceNamed(caseName(choice)), choice) << caseName(choice);
        const auto& code = info(choice).code;
        // The automatic choice names no language and has no code, so the checks below would fail
        // for it.
        if (choice == SpeechChoice::automatic) continue;
        ASSERT_TRUE(code.has_value()) << caseName(choice);
        // Codes have two letters, except for "yue", which has three.
        EXPECT_EQ(code->size(), choice == SpeechChoice::cantonese ? 3u : 2u) << *code;
    }
    // Lookup is by exact stored name: the capital letter alone makes "Cantonese" unknown, and an
    // unknown name gives nothing rather than a default.
    EXPECT_EQ(speechChoiceNamed("Cantonese"), std::nullopt);
    EXPECT_EQ(speechChoiceNamed("German"), std::nullopt);
    EXPECT_EQ(speechChoiceNamed(""), std::nullopt);
}

TEST(SpeechChoice, ShownNameFollowsTheInterfaceLanguage) {
    {
        // The inner scope ends the German locale before the English one is set.
        test::ScopedLocale de("de_DE.UTF-8");
        EXPECT_EQ(shownName(SpeechChoice::dutch), "Niederländisch");
    }
    test::ScopedLocale en("en_US.UTF-8");
    EXPECT_EQ(shownName(SpeechChoice::dutch), "Dutch");
}

TEST(DictationKey, CodesTitlesAndNames) {
    ASSERT_EQ(allDictationKeys().size(), 2u);
    EXPECT_EQ(allDictationKeys()[0], DictationKey::rightOption);
    EXPECT_EQ(keyCode(DictationKey::rightOption), 61);
    EXPECT_EQ(keyCode(DictationKey::leftOption), 58);
    EXPECT_EQ(dictationKeyNamed("rightOption"), DictationKey::rightOption);
    EXPECT_EQ(dictationKeyNamed("leftOption"), DictationKey::leftOption);
    // The title with its space and capitals is not a stored name.
    EXPECT_EQ(dictationKeyNamed("Right Option"), std::nullopt);
}

TEST(RewriteAction, TitlesAndInstructions) {
    const auto all = allRewriteActions();
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all.front(), RewriteAction::improve);
    EXPECT_EQ(all.back(), RewriteAction::translate);
    for (const auto action : all) EXPECT_EQ(rewriteActionNamed(caseName(action)), action);
    EXPECT_EQ(rewriteActionNamed("Translate"), std::nullopt);

    {
        test::ScopedLocale de("de_DE.UTF-8");
        EXPECT_EQ(title(RewriteAction::tasks), "Aufgaben");
        // The sentence stays English, but the language is inserted by its shown name, so a German
        // interface asks for "Deutsch" and an English one for "German".
        EXPECT_EQ(instruction(RewriteAction::translate, SpeechChoice::german),
                  "Translate the text into Deutsch. Return only the translation.");
        // the instructions themselves stay English
        EXPECT_EQ(instruction(RewriteAction::shorten, SpeechChoice::german),
                  "Shorten the text. Keep the meaning and the language.");
    }
    test::ScopedLocale en("en_US.UTF-8");
    EXPECT_EQ(title(RewriteAction::tasks), "To-do list");
    EXPECT_EQ(instruction(RewriteAction::translate, SpeechChoice::german),
              "Translate the text into German. Return only the translation.");
    // The target language matters only for translating; here two different targets must give the
    // same text.
    EXPECT_EQ(instruction(RewriteAction::improve, SpeechChoice::german),
              instruction(RewriteAction::improve, SpeechChoice::japanese));
    EXPECT_EQ(instruction(RewriteAction::improve, SpeechChoice::english),
              "Fix grammar, punctuation, and clarity. Keep the meaning and the language.");
}

TEST(Localization, NumbersAreFormattedInTheLocaleOfTheEnvironment) {
    const struct {
        const char* locale;
        const char* expected;
    } cases[] = {
        {"de_DE.UTF-8", "de_DE"}, {"en_US.UTF-8", "en_US"}, {"de_CH", "de_CH"},
        {"C", ""},                {"POSIX", ""},            {"C.UTF-8", ""},
        {"", ""},
    };
    const char* numeric = std::getenv("LC_NUMERIC");
    // Copied into a string because the pointer from getenv may become invalid once the environment
    // is changed below.
    const std::optional<std::string> saved = numeric ? std::optional<std::string>(numeric) : std::nullopt;
    for (const auto& c : cases) {
        // LC_NUMERIC is removed right after this, since a value inherited from outside could
        // decide the result instead of the locale under test.
        test::ScopedLocale locale(c.locale);
        ::unsetenv("LC_NUMERIC");
        // The encoding is cut off, so "de_DE.UTF-8" gives "de_DE". C and POSIX give an empty name,
        // as does having no locale.
        EXPECT_EQ(formattingLocale(), c.expected) << "locale " << c.locale;
    }
    test::ScopedLocale none("");
    ::setenv("LANG", "en_GB.UTF-8", 1);
    ::setenv("LC_NUMERIC", "de_AT.UTF-8", 1);  // numbers follow LC_NUMERIC over LANG
    EXPECT_EQ(formattingLocale(), "de_AT");
    ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
    // LC_ALL overrides LC_NUMERIC, which is still set to de_AT.
    EXPECT_EQ(formattingLocale(), "fr_FR");
    // Puts back what the process had before, as later tests share its environment. The checks
    // above are EXPECT and not ASSERT, so a failed one does not leave the test before this point.
    if (saved) {
        ::setenv("LC_NUMERIC", saved->c_str(), 1);
    } else {
        ::unsetenv("LC_NUMERIC");
    }
}
