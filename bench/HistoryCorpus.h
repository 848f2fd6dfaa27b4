#pragma once

#include <cstdint>
#include <string>

namespace vorli::bench {

// One stored turn, in the shape the history's append takes.
struct Turn {
    std::string id;
    std::string role;
    std::string content;
    std::int64_t createdAt = 0;
    std::string source;
    std::string sourceMessageId;
};

// A deterministic stream of conversation turns as the assistant sees them: Chinese
// requests and answers about rides, flights, hotels and food, mixed with ASCII words,
// flight numbers, prices, order ids and plates; now and then a user states a preference
// or a profile fact. The same seed gives the same turns on every machine.
class HistoryCorpus {
public:
    explicit HistoryCorpus(std::uint64_t seed = 0x5eed'66'2024ULL);

    Turn next();
    std::int64_t produced() const noexcept { return index_; }

    // A flight number written as a word of its own: found by the full-text pass.
    static constexpr const char* kFullTextQuery = "CA1831";
    // A place name that only ever occurs inside a run of Chinese characters: one
    // unicode61 token never equals it, so only the LIKE fallback finds it.
    static constexpr const char* kFallbackQuery = "外滩";

private:
    std::uint64_t random();
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(random() % bound); }
    template <std::size_t N>
    const char* pick(const char* const (&pool)[N]) {
        return pool[below(N)];
    }
    std::string digits(std::size_t count);
    std::string userContent();
    std::string assistantContent();

    std::uint64_t state_;
    std::int64_t index_ = 0;
    std::int64_t clock_;
    std::string lastTopic_;
};

}  // namespace vorli::bench
