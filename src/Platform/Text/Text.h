#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text operations of the platform, on ICU. All texts are UTF-8; invalid sequences are
// read as U+FFFD.
namespace vorli::platform::text {

// Length of the well-formed UTF-8 sequence that starts at byte `at`, or 0 when none does
// (a stray continuation byte, a cut-off sequence, an overlong form, a surrogate, a value
// above U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);
// Whether the whole text is well-formed UTF-8.
bool isValidUTF8(std::string_view text);

// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);
// The first `count` grapheme clusters (the whole text when it has fewer).
std::string graphemePrefix(std::string_view text, std::size_t count);
// Unicode scalar values.
std::size_t codePointCount(std::string_view text);

enum class TrimSet {
    // General category Zs and the character tabulation.
    whitespaces,
    // The above plus U+000A–U+000D, U+0085, U+2028 and U+2029.
    whitespacesAndNewlines,
    // The above plus every character of the punctuation categories (Pc, Pd, Ps, Pe, Pi, Pf, Po).
    whitespacesNewlinesAndPunctuation,
};
std::string trimmed(std::string_view text, TrimSet set);

// Full Unicode upper-casing, independent of any locale ("ß" becomes "SS").
std::string uppercased(std::string_view text);
// The letters A-Z lower-cased and every other byte kept, whatever the locale: for protocol
// tokens (schemes, host names, cookie attribute names) whose letter case rules are ASCII's.
std::string asciiLowercased(std::string_view text);

struct RegexOptions {
    bool caseInsensitive = false;
    bool dotMatchesLineSeparators = false;
    bool anchorsMatchLines = false;
};

// An ICU regular expression. Offsets in matches are byte offsets into the UTF-8 text.
class Regex {
public:
    using Options = RegexOptions;
    struct Match {
        // Groups 0..n; an unmatched group has no value.
        std::vector<std::optional<std::string>> groups;
        std::size_t offset = 0;
        std::size_t length = 0;
    };

    // Throws std::invalid_argument for a pattern ICU refuses.
    explicit Regex(std::string_view pattern, Options options = {});
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    // Whether the pattern is found anywhere in the text.
    bool search(std::string_view text) const;
    // Whether the pattern matches the whole text, from its first to its very last byte.
    bool matchesEntirely(std::string_view text) const;
    std::optional<Match> firstMatch(std::string_view text) const;
    std::vector<Match> allMatches(std::string_view text) const;
    // The text without the matches that allMatches finds (non-overlapping, left to right);
    // bytes outside the matches are kept exactly as they were.
    std::string removingMatches(std::string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorli::platform::text
