/*
 * Counts, cuts, trims and searches UTF-8 text by way of ICU, which works on UTF-16. The plain text
 * functions convert the input, work on UTF-16 positions and convert the result back. Matches must
 * be reported in the caller's bytes, so firstMatch() and allMatches() build a MappedText, whose
 * table turns the matcher's positions into byte offsets. ICU reports failure through a status
 * code, which is turned into an exception here.
 */
#include "Platform/Text/Text.h"

#include <stdexcept>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vorli::platform::text {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A character break iterator is costly to create and not safe to share, so each thread
// keeps its own.
icu::BreakIterator& characterIterator() {
    // If the initializer throws, the variable stays uninitialized and the thread's next call tries
    // again. Callers must call setText() before anything else, because the iterator still refers
    // to the previous caller's string, a local that is gone by then.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !created) {
            throw std::runtime_error(std::string("cannot create a character break iterator: ") + u_errorName(status));
        }
        return created;
    }();
    return *iterator;
}

bool isPunctuation(UChar32 c) {
    switch (u_charType(c)) {
        case U_CONNECTOR_PUNCTUATION:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

// The sets nest: tab and the space separators belong to each of them, line breaks to all but
// whitespaces, and punctuation to the widest alone. U+2028 and U+2029 are listed by value because
// their categories are not the space separator one. Symbols such as '$' or '+' are not punctuation
// to Unicode, so they are kept.
bool isInTrimSet(UChar32 c, TrimSet set) {
    if (c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR) return true;
    if (set == TrimSet::whitespaces) return false;
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
    return set == TrimSet::whitespacesNewlinesAndPunctuation && isPunctuation(c);
}

// The UTF-16 form of a UTF-8 text, with the byte offset of every UTF-16 unit so that
// match positions can be reported in the caller's bytes. An ill-formed sequence becomes
// one U+FFFD, the same way UnicodeString::fromUTF8 reads it.
struct MappedText {
    icu::UnicodeString utf16;
    std::vector<std::size_t> byteOffsets;  // one per UTF-16 unit, plus the end

    explicit MappedText(std::string_view text) {
        // Enough for any input: a sequence of one to three bytes yields one UTF-16 unit and one of
        // four bytes yields two, so there are never more units than bytes.
        byteOffsets.reserve(text.size() + 1);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<std::int32_t>(text.size());
        std::int32_t index = 0;
        while (index < length) {
            const std::int32_t start = index;
            UChar32 c = 0;
            U8_NEXT(bytes, index, length, c);
            if (c < 0) c = 0xFFFD;
            utf16.append(c);
            byteOffsets.push_back(static_cast<std::size_t>(start));
            // A character above U+FFFF takes two UTF-16 units, and both point to its first byte.
            // For "a😀b" the table is 0, 1, 1, 5, 6.
            if (U_IS_SUPPLEMENTARY(c)) byteOffsets.push_back(static_cast<std::size_t>(start));
        }
        // A match that runs to the end of the text has an end position one past the last unit,
        // which needs an entry too.
        byteOffsets.push_back(text.size());
    }
};

void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
    const icu::UnicodeString utf16 = fromUtf8(text);
    icu::BreakIterator& iterator = characterIterator();
    iterator.setText(utf16);
    std::size_t count = 0;
    // The first boundary is position 0 and is not counted; each later one closes a character. An
    // "e" followed by a combining accent counts as 1, and empty text as 0.
    iterator.first();
    while (iterator.next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
    const icu::UnicodeString utf16 = fromUtf8(text);
    icu::BreakIterator& iterator = characterIterator();
    iterator.setText(utf16);
    // Holds the last boundary reached, so a count beyond the text returns all of it and a count of
    // 0 returns an empty string. With "héllo" and 2 it ends at UTF-16 position 2, giving "hé",
    // which is three bytes.
    std::int32_t end = iterator.first();
    for (std::size_t taken = 0; taken < count; ++taken) {
        const std::int32_t next = iterator.next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    return toUtf8(icu::UnicodeString(utf16, 0, end));
}

std::size_t codePointCount(std::string_view text) {
    // Counts a surrogate pair as one, but unlike graphemeCount() counts a combining accent
    // separately from its letter.
    return static_cast<std::size_t>(fromUtf8(text).countChar32());
}

std::string trimmed(std::string_view text, TrimSet set) {
    const icu::UnicodeString utf16 = fromUtf8(text);
    std::int32_t start = 0;
    std::int32_t end = utf16.length();
    while (start < end && isInTrimSet(utf16.char32At(start), set)) start = utf16.moveIndex32(start, 1);
    while (end > start) {
        // The end is exclusive, so the character before it is tested, stepping by whole code
        // points to keep surrogate pairs together. For " hi! " with punctuation in the set, start
        // moves to 1 and end goes 5, 4, 3, leaving "hi"; with whitespaces alone end stops at 4,
        // leaving "hi!".
        const std::int32_t previous = utf16.moveIndex32(end, -1);
        if (!isInTrimSet(utf16.char32At(previous), set)) break;
        end = previous;
    }
    return toUtf8(icu::UnicodeString(utf16, start, end - start));
}

std::string uppercased(std::string_view text) {
    icu::UnicodeString utf16 = fromUtf8(text);
    // The root locale keeps the result independent of the user's language: "i" becomes "I" even on
    // a Turkish system. The text can grow, as "ß" becomes "SS".
    utf16.toUpper(icu::Locale::getRoot());
    return toUtf8(utf16);
}

std::string asciiLowercased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they never fall in this
        // range and "É" stays as it is.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// A compiled pattern is immutable and may be shared by threads; each call makes its own
// matcher, which holds all the state of a search.
struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;

    // The matcher refers to the input without copying it, so the string must outlive the matcher;
    // callers keep it in a local declared first.
    std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& input) const {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> created(pattern->matcher(input, status));
        check(status, "cannot create a regular expression matcher");
        return created;
    }
};

Regex::Regex(std::string_view pattern, Options options) : impl_(std::make_unique<Impl>()) {
    std::uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    if (options.anchorsMatchLines) flags |= UREGEX_MULTILINE;
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    impl_->pattern.reset(icu::RegexPattern::compile(fromUtf8(pattern), flags, parseError, status));
    // A bad pattern is reported as invalid_argument, apart from the runtime_error that check()
    // throws when a search fails.
    if (U_FAILURE(status) || !impl_->pattern) {
        throw std::invalid_argument("invalid regular expression (" + std::string(u_errorName(status)) +
                                    " at offset " + std::to_string(parseError.offset) + ")");
    }
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
// Defaulted here rather than in the class because destroying the unique_ptr needs the complete
// Impl.
Regex::~Regex() = default;

bool Regex::search(std::string_view text) const {
    const icu::UnicodeString input = fromUtf8(text);
    auto matcher = impl_->matcher(input);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher->find(0, status);
    // find() also returns false when it fails, so without this check an aborted search would look
    // like text with no match.
    check(status, "regular expression search failed");
    return found;
}

bool Regex::matchesEntirely(std::string_view text) const {
    const icu::UnicodeString input = fromUtf8(text);
    auto matcher = impl_->matcher(input);
    UErrorCode status = U_ZERO_ERROR;
    // The whole text has to match: "b" is found in "abc" by search() but is rejected here.
    const bool matched = matcher->matches(status);
    check(status, "regular expression match failed");
    return matched;
}

namespace {

Regex::Match currentMatch(const icu::RegexMatcher& matcher, const MappedText& mapped, std::string_view text) {
    Regex::Match match;
    const std::int32_t groupCount = matcher.groupCount();
    match.groups.reserve(static_cast<std::size_t>(groupCount) + 1);
    for (std::int32_t group = 0; group <= groupCount; ++group) {
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t start = matcher.start(group, status);
        const std::int32_t end = matcher.end(group, status);
        check(status, "cannot read a regular expression group");
        // A group that took no part in the match starts at -1 and becomes nullopt, distinct from
        // one that matched empty text. For (a)|(b) on "b" the groups are "b", nullopt, "b".
        if (start < 0) {
            match.groups.emplace_back(std::nullopt);
            continue;
        }
        // For the pattern "b" on "éb", UTF-16 positions 1 to 2 become bytes 2 to 3, as "é" takes
        // two bytes.
        const std::size_t from = mapped.byteOffsets[static_cast<std::size_t>(start)];
        const std::size_t to = mapped.byteOffsets[static_cast<std::size_t>(end)];
        match.groups.emplace_back(std::string(text.substr(from, to - from)));
        if (group == 0) {
            match.offset = from;
            match.length = to - from;
        }
    }
    return match;
}

}  // namespace

std::optional<Regex::Match> Regex::firstMatch(std::string_view text) const {
    const MappedText mapped(text);
    auto matcher = impl_->matcher(mapped.utf16);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher->find(0, status);
    check(status, "regular expression search failed");
    if (!found) return std::nullopt;
    return currentMatch(*matcher, mapped, text);
}

std::vector<Regex::Match> Regex::allMatches(std::string_view text) const {
    const MappedText mapped(text);
    auto matcher = impl_->matcher(mapped.utf16);
    std::vector<Match> matches;
    // find() steps one character past an empty match before looking again.
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        // Without a start position find() goes on from the previous match; passing 0, as
        // firstMatch() does, would begin again each time.
        const bool found = matcher->find(status);
        check(status, "regular expression search failed");
        if (!found) break;
        matches.push_back(currentMatch(*matcher, mapped, text));
    }
    return matches;
}

std::string Regex::removingMatches(std::string_view text) const {
    std::string kept;
    kept.reserve(text.size());
    std::size_t from = 0;
    for (const Match& match : allMatches(text)) {
        // Matches come in ascending order without overlap, so the bytes between them can be copied
        // in one pass. Removing digits from "a1b22c" appends "a", then "b" from byte 2, and leaves
        // from at 5 for the closing "c".
        kept.append(text.substr(from, match.offset - from));
        from = match.offset + match.length;
    }
    kept.append(text.substr(from));
    return kept;
}

}  // namespace vorli::platform::text
