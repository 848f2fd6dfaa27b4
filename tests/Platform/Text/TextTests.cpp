/*
 * Table-driven tests for UTF-8 text helpers and a regular expression class. The expected values
 * keep three units apart: graphemes for counting and prefixes, code points for what a regex dot or
 * count covers, and bytes for match offsets and lengths. In the table tests each row is a case,
 * and its name or text goes into SCOPED_TRACE so that a failure tells which row broke. Many
 * characters that are invisible or easy to confuse are written as byte escapes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Text/Text.h"

using namespace vorli::platform::text;

namespace {

// Three 4-byte emoji held together by two 3-byte zero width joiners (U+200D): 18 bytes and 5 code
// points, but one grapheme. The flag is a pair of regional indicators, so it has 2 code points.
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👨‍👩‍👧
const std::string kChinaFlag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";                                        // 🇨🇳
const std::string kComposedE = "e\xCC\x81";                                                              // e + U+0301

}  // namespace

TEST(TextCounting, GraphemesAndCodePoints) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t graphemes;
        std::size_t codePoints;
    };
    // The mixed row adds up to 2 + 1 + 1 graphemes and 2 + 5 + 1 code points. In the last row the
    // literal is split because b is a hex digit and would otherwise become part of the \xFF
    // escape.
    const Case cases[] = {
        {"empty", "", 0, 0},
        {"ASCII", "abc", 3, 3},
        {"family emoji sequence", kFamily, 1, 5},
        {"flag", kChinaFlag, 1, 2},
        {"two flags", kChinaFlag + "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8", 2, 4},
        {"combining accent", kComposedE, 1, 2},
        {"skin tone modifier", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1, 2},
        {"CJK", "中文字", 3, 3},
        {"Hangul jamo syllable", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1, 3},
        {"CRLF", "\r\n", 1, 2},
        {"LFCR", "\n\r", 2, 2},
        {"mixed", "你好" + kFamily + "!", 4, 8},
        {"invalid byte read as U+FFFD", "a\xFF" "b", 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(graphemeCount(c.text), c.graphemes);
        EXPECT_EQ(codePointCount(c.text), c.codePoints);
    }
}

TEST(TextCounting, GraphemePrefix) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // A prefix never cuts through a cluster: one grapheme of two flags in a row is a whole flag,
    // or 8 bytes. A count beyond the end gives the full text.
    const Case cases[] = {
        {kFamily + "abc", 1, kFamily},
        {kFamily + "abc", 2, kFamily + "a"},
        {kComposedE + "x", 1, kComposedE},
        {kChinaFlag + kChinaFlag, 1, kChinaFlag},
        {"\r\nx", 1, "\r\n"},
        {"中文字", 2, "中文"},
        {"abc", 0, ""},
        {"abc", 3, "abc"},
        {"abc", 100, "abc"},
        {"", 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.count));
        EXPECT_EQ(graphemePrefix(c.text, c.count), c.expected);
    }
}

TEST(TextTrimming, Sets) {
    struct Case {
        const char* name;
        std::string text;
        std::string whitespaces;
        std::string whitespacesAndNewlines;
    };
    // The smaller set takes tabs and the space separators (Zs), among them U+3000 and U+00A0. Line
    // breaks, vertical tab, form feed, NEL and the separators U+2028 and U+2029 need the larger
    // one. U+200B and U+FEFF are format characters and stay with both.
    const Case cases[] = {
        {"spaces and tabs", " \t a b \t ", "a b", "a b"},
        {"newlines only go with the larger set", "\n a \r\n", "\n a \r\n", "a"},
        {"vertical tab, form feed, NEL", "\x0B\x0C\xC2\x85x\xC2\x85", "\x0B\x0C\xC2\x85x\xC2\x85", "x"},
        {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
        {"ideographic space is Zs", "\xE3\x80\x80中文\xE3\x80\x80", "中文", "中文"},
        {"no-break space is Zs", "\xC2\xA0x\xC2\xA0", "x", "x"},
        {"em space and narrow no-break space", "\xE2\x80\x83x\xE2\x80\xAF", "x", "x"},
        {"zero width space is not trimmed", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
         "\xE2\x80\x8Bx\xE2\x80\x8B"},
        {"byte order mark is not trimmed", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"inner whitespace stays", "a \n b", "a \n b", "a \n b"},
        {"all whitespace", " \t\xE3\x80\x80", "", ""},
        {"empty", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimmed(c.text, TrimSet::whitespaces), c.whitespaces);
        EXPECT_EQ(trimmed(c.text, TrimSet::whitespacesAndNewlines), c.whitespacesAndNewlines);
    }
}

TEST(TextCase, UppercasedIsFullAndLocaleIndependent) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Full case mapping may change the length, so a result can't be written over its input: ß
    // becomes two letters and U+0390 three code points. The "i" row would differ under Turkish
    // rules, which give a dotted capital.
    const Case cases[] = {
        {"get", "GET"},
        {"i", "I"},
        {"ß", "SS"},
        {"straße", "STRASSE"},
        {"\xEF\xAC\x81", "FI"},                            // ligature fi
        {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},          // ΐ becomes three code points
        {"\xC7\x86", "\xC7\x84"},                          // dž
        {"中文 abc", "中文 ABC"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(uppercased(c.text), c.expected);
    }
}

TEST(TextCase, AsciiLowercasedTouchesOnlyAsciiLetters) {
    EXPECT_EQ(asciiLowercased("HTTPS://Auth.Example.COM:8443/"), "https://auth.example.com:8443/");
    // Non-ASCII bytes, the Turkish dotted capital I among them, stay as they are.
    EXPECT_EQ(asciiLowercased("\xC4\xB0STANBUL \xC3\x84"), "\xC4\xB0stanbul \xC3\x84");
    // The explicit length carries the zero byte into the string. A plain literal would end at it,
    // and the test would no longer show that the text after it is handled.
    EXPECT_EQ(asciiLowercased(std::string("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(asciiLowercased(""), "");
}

TEST(TextRegex, SearchFindsAnywhereMatchesEntirelyNeedsTheWholeText) {
    const Regex threeLetters("^[a-z]{3}$");
    // ICU lets a lone $ match before a final line terminator, but a whole-text match does not.
    EXPECT_TRUE(threeLetters.search("abc\n"));
    EXPECT_FALSE(threeLetters.matchesEntirely("abc\n"));
    EXPECT_TRUE(threeLetters.matchesEntirely("abc"));
    // search() may start anywhere, but the anchors in the pattern still apply, and four letters
    // don't fit between them.
    EXPECT_FALSE(threeLetters.search("abcd"));

    const Regex digits("[0-9]+");
    EXPECT_TRUE(digits.search("order 66"));
    EXPECT_FALSE(digits.matchesEntirely("order 66"));
    EXPECT_TRUE(digits.matchesEntirely("66"));
    // The plus asks for at least one digit, so an empty text has no match.
    EXPECT_FALSE(digits.search(""));
}

TEST(TextRegex, Options) {
    struct Case {
        const char* name;
        std::string pattern;
        Regex::Options options;
        std::string text;
        bool found;
    };
    // Options are off unless a row names them. In the third row the text has the capital ẞ
    // (U+1E9E), which folds to ß, so ignoring case has to go beyond ASCII. The last two rows show
    // that a dot takes one code point: the emoji fits, but e with a separate accent is two.
    const Case cases[] = {
        {"case sensitive by default", "vorli", {}, "VORLI", false},
        {"case insensitive", "vorli", {.caseInsensitive = true}, "VORLI", true},
        {"case insensitive beyond ASCII", "straße", {.caseInsensitive = true}, "STRAẞE", true},
        {"dot stops at a newline", "a.b", {}, "a\nb", false},
        {"dot matches line separators", "a.b", {.dotMatchesLineSeparators = true}, "a\nb", true},
        {"anchors on the whole text", "^b$", {}, "a\nb\nc", false},
        {"anchors match lines", "^b$", {.anchorsMatchLines = true}, "a\nb\nc", true},
        {"dot matches one code point", "^.$", {}, "😀", true},
        {"dot matches one code point, not a cluster", "^.$", {}, kComposedE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Regex(c.pattern, c.options).search(c.text), c.found);
    }
}

TEST(TextRegex, FirstMatchReportsByteOffsetsAndGroups) {
    // Groups are numbered by their opening parentheses, so the digits in group 3 lie inside group
    // 2. With the whole match as group 0 that makes five entries.
    const Regex regex("(\\p{Han}+)(-(\\d+))?(x)?");
    const std::string text = "😀 说明-42 中文";
    auto match = regex.firstMatch(text);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->offset, 5u);  // after a 4-byte emoji and a space
    // Two Han characters of 3 bytes each and the 3 bytes of "-42". The 中文 at the end would be a
    // match of its own, but firstMatch() stops at the first.
    EXPECT_EQ(match->length, 9u);
    EXPECT_EQ(text.substr(match->offset, match->length), "说明-42");
    ASSERT_EQ(match->groups.size(), 5u);
    EXPECT_EQ(match->groups[0], "说明-42");
    EXPECT_EQ(match->groups[1], "说明");
    EXPECT_EQ(match->groups[2], "-42");
    EXPECT_EQ(match->groups[3], "42");
    // An optional group that took no part is nullopt, which is not the same as a group that
    // matched an empty string.
    EXPECT_EQ(match->groups[4], std::nullopt);

    EXPECT_EQ(regex.firstMatch("no han here"), std::nullopt);
}

TEST(TextRegex, AllMatchesStepOverEmptyMatches) {
    struct Case {
        const char* name;
        std::string pattern;
        std::string text;
        std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length
    };
    // After an empty match the search moves on by a whole code point, or it would find the same
    // place for ever. In "中😀" that gives 0, 3 and 7, the end of the text included. For a* on "baa"
    // there is an empty match before b, then "aa" at 1, then an empty one at the end.
    const Case cases[] = {
        {"words", "\\w+", "ab 中文 c", {{0, 2}, {3, 6}, {10, 1}}},
        {"empty pattern between characters", "", "中😀", {{0, 0}, {3, 0}, {7, 0}}},
        {"star matches empty and non-empty", "a*", "baa", {{0, 0}, {1, 2}, {3, 0}}},
        {"no match", "z", "abc", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto matches = Regex(c.pattern).allMatches(c.text);
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        for (const auto& match : matches) {
            spans.emplace_back(match.offset, match.length);
            EXPECT_EQ(match.groups.at(0), c.text.substr(match.offset, match.length));
        }
        EXPECT_EQ(spans, c.spans);
    }
}

TEST(TextRegex, InvalidPatternsAreRefused) {
    // In order: an unclosed group, an unclosed set, a range whose maximum is below its minimum, a
    // repeat with nothing before it, and a lone backslash. The constructor has to refuse them, not
    // the first search.
    for (const char* pattern : {"(", "[a-", "a{2,1}", "*a", "\\"}) {
        SCOPED_TRACE(pattern);
        EXPECT_THROW(Regex{pattern}, std::invalid_argument);
    }
}

TEST(TextRegex, MovedRegexStillMatches) {
    Regex original("b+");
    Regex moved(std::move(original));
    EXPECT_TRUE(moved.search("abbc"));
    Regex assigned("z");
    // The pattern "z" must be replaced as a whole: "abbc" has no z, so a match at 1 proves that b+
    // came along through both moves.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.firstMatch("abbc")->offset, 1u);
}

TEST(TextRegex, OneRegexServesSeveralThreadsAtOnce) {
    const Regex regex("(\\d+)-(\\p{Han})");
    std::vector<std::thread> threads;
    // Each thread writes only to its own element, so the counts need no lock. They are read after
    // the joins.
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Unique for each thread and round, for example 5299 for t = 5 and i = 299, so a
                // result mixed up with another thread's would show.
                const std::string number = std::to_string(t * 1000 + i);
                const std::string text = "前" + number + "-中 " + number + "-x";
                // Only the first number is followed by a hyphen and a Han character. The leading 前
                // takes 3 bytes, which is why the match starts at 3.
                const auto all = regex.allMatches(text);
                const bool ok = all.size() == 1 && all[0].offset == 3 && all[0].groups[1] == number &&
                                all[0].groups[2] == "中" && regex.search(text) && !regex.matchesEntirely(text);
                if (!ok) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(6, 0));
}

TEST(TextTrimming, PunctuationSetAlsoTakesEveryPunctuationCategory) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // White space and punctuation are trimmed as one set, not one after the other, so the mixed
    // row loses both kinds however they alternate. The signs + and $ belong to the symbol
    // categories and stay.
    const Case cases[] = {
        {"full-width comma and ideographic full stop", "，T恤。", "T恤"},
        {"ASCII other punctuation", "!?T-shirt.,", "T-shirt"},
        {"connector and dash", "_\xE2\x80\x94x\xE2\x80\x94_", "x"},  // em dash
        {"open and close", "（「x」）", "x"},
        {"initial and final quotes", "\xE2\x80\x9Cx\xE2\x80\x9D", "x"},
        {"mixed with white space and newlines", " \n，x ，\r\n", "x"},
        {"inner punctuation stays", "a，b", "a，b"},
        {"symbols are not punctuation", "+x$", "+x$"},
        {"only punctuation", "，，。", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimmed(c.text, TrimSet::whitespacesNewlinesAndPunctuation), c.expected);
    }
    // The smaller sets leave punctuation alone.
    EXPECT_EQ(trimmed("，x。", TrimSet::whitespacesAndNewlines), "，x。");
}

TEST(TextRegex, RemovingMatchesDropsEveryNonOverlappingMatch) {
    struct Case {
        const char* name;
        std::string pattern;
        std::string text;
        std::string expected;
    };
    // Matches are taken from the original text, left to right, and text joined by a removal is not
    // searched again. For "预订订单订" the matches are 预订, 订 and the last 订, which leaves 单. In "aaaaa"
    // two pairs go and one letter stays.
    const Case cases[] = {
        {"every occurrence, left to right", "订|预订", "预订订单订", "单"},
        {"to the end of the text", "(?:明天|后天).*$", "帮我订明天从北京", "帮我订"},
        {"dot stops at a line terminator", "明天.*$", "明天x\ny", "明天x\ny"},
        {"$ before a final line terminator", "明天.*$", "a明天x\n", "a\n"},
        {"non-overlapping", "aa", "aaaaa", "a"},
        {"empty matches remove nothing", "x*", "中x文", "中文"},
        {"no match keeps the text", "z", "中文", "中文"},
        {"supplementary characters around a match", "文", "😀文😀", "😀😀"},
        {"empty text", "a", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Regex(c.pattern).removingMatches(c.text), c.expected);
    }
    // Bytes that are no UTF-8 are matched as U+FFFD but kept as they were outside a match.
    EXPECT_EQ(Regex("b").removingMatches("a\xFF" "b\xFE"), "a\xFF\xFE");
}

TEST(TextRegex, ClassesAndCountsAreUnicode) {
    struct Case {
        const char* name;
        std::string pattern;
        std::string text;
        std::optional<std::string> match;
    };
    // An empty optional in the last column means that no match is expected. The three emoji are 6
    // UTF-16 units, so {3} fits only if code points are counted. In the last row 北 stands alone
    // before the excluded comma, too short for {2,12}, so the match begins at 京.
    const Case cases[] = {
        {"full-width digits are \\d", "\\d{1,2}月\\d{1,2}日", "５月１２日", "５月１２日"},
        {"Arabic-Indic digits are \\d", "\\d+", "x\xD9\xA3\xD9\xA4", "\xD9\xA3\xD9\xA4"},
        {"ideographic space is \\s", "最高\\s*\\d+元", "最高\xE3\x80\x80" "200元", "最高\xE3\x80\x80" "200元"},
        {"no-break space is \\s", "a\\sb", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        // ICU reads \s as the White_Space property, which also holds U+000B and U+0085.
        {"NEL is \\s", "a\\sb", "a\xC2\x85" "b", "a\xC2\x85" "b"},
        {"zero width space is not \\s", "a\\sb", "a\xE2\x80\x8B" "b", std::nullopt},
        {"counts are code points, not bytes", "^[^，]{2}$", "中😀", "中😀"},
        {"counts are code points, not UTF-16 units", "^.{3}$", "😀😀😀", "😀😀😀"},
        {"excluded full-width comma", "[^，。\\s]{2,12}", "北，京上海", "京上海"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = Regex(c.pattern).firstMatch(c.text);
        if (!c.match) {
            EXPECT_EQ(found, std::nullopt);
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->groups.at(0), *c.match);
        // Cutting the text by the reported bytes must give the same string as group 0, so offsets
        // and groups are checked against each other.
        EXPECT_EQ(c.text.substr(found->offset, found->length), *c.match);
    }
}
