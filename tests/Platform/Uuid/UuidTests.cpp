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
