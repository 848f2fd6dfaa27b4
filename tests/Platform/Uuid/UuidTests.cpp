#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Text/Text.h"
#include "Platform/Uuid/Uuid.h"

namespace vorli::platform::uuid {
namespace {

TEST(Uuid, TextFormIsUpperCaseInGroupsOfEightFourFourFourTwelve) {
    const Uuid known({0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00});
    EXPECT_EQ(known.uuidString(), "123E4567-E89B-12D3-A456-426614174000");
}

TEST(Uuid, RandomUuidsAreVersionFourAndDistinct) {
    const text::Regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto text = Uuid::random().uuidString();
        EXPECT_TRUE(form.matchesEntirely(text)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ReadsTheStandardTextFormAndNothingElse) {
    const Uuid known({0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00});
    struct Case {
        const char* text;
        bool reads;
    };
    const Case cases[] = {
        {"123E4567-E89B-12D3-A456-426614174000", true},
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123e4567-E89B-12d3-A456-426614174000", true},
        {"", false},
        {"123E4567-E89B-12D3-A456-42661417400", false},     // a digit short
        {"123E4567-E89B-12D3-A456-4266141740000", false},   // a digit too many
        {"123E4567E89B12D3A456426614174000", false},        // no hyphens
        {"123E4567-E89B-12D3-A4564-26614174000", false},    // a hyphen out of place
        {"123E456-7E89B-12D3-A456-426614174000", false},
        {"123E4567-E89B-12D3-A456-42661417400G", false},    // not a hexadecimal digit
        {"123E4567-E89B-12D3-A456-4266141740-0", false},
        {" 23E4567-E89B-12D3-A456-426614174000", false},
        {"{23E4567-E89B-12D3-A456-426614174000", false},
        {"123E4567-E89B-12D3-A456-426614174０", false},  // 36 bytes ending in a full-width digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = Uuid::fromString(c.text);
        ASSERT_EQ(read.has_value(), c.reads);
        if (read) {
            EXPECT_EQ(*read, known);
        }
    }
    const Uuid fresh = Uuid::random();
    EXPECT_EQ(Uuid::fromString(fresh.uuidString()), fresh);
}

TEST(Uuid, AFailingRandomSourceFailsInsteadOfGivingAFixedUuid) {
    crypto::installRandomSource([](std::uint8_t* out, std::size_t count) {
        std::memset(out, 0, count);
        return -1;
    });
    EXPECT_THROW(Uuid::random(), crypto::CryptoError);
    crypto::installRandomSource({});
}

}  // namespace
}  // namespace vorli::platform::uuid
