/*
 * Checks that official handoffs are equal only when id, link text and tracking flag agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "Models/OfficialHandoff.h"

namespace vorli {
namespace {

using platform::url::Url;
using platform::uuid::Uuid;

// The parsed link is dereferenced without a check, so callers must pass one that parses.
OfficialHandoff handoff(Uuid id, const char* link, bool tracked = false) {
    return OfficialHandoff(id, Uuid(Uuid::Bytes{7}), TransactionDomain::food, "美团", "官方搜索（未计佣）", "打开美团",
                           "黄焖鸡", *Url::parse(link), tracked, "此链接没有被标记为联盟计佣结果。");
}

// Percent escapes are compared as written. %E9 and %e9 stand for the same byte, yet the links
// differ, and the text comes back with its escapes intact.
TEST(OfficialHandoffEquality, ComparesEveryFieldAndTheLinkByItsFullText) {
    const Uuid id = Uuid::random();
    const OfficialHandoff original = handoff(id, "https://example.com/s/?w=%E9%BB%84");
    EXPECT_EQ(handoff(id, "https://example.com/s/?w=%E9%BB%84"), original);
    EXPECT_NE(handoff(Uuid::random(), "https://example.com/s/?w=%E9%BB%84"), original);
    // The same page with the query written otherwise is another link.
    EXPECT_NE(handoff(id, "https://example.com/s/?w=%e9%bb%84"), original);
    EXPECT_NE(handoff(id, "https://example.com/s/?w=%E9%BB%84", true), original);
    EXPECT_EQ(original.url().string(), "https://example.com/s/?w=%E9%BB%84");
}

}  // namespace
}  // namespace vorli
