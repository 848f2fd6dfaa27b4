/*
 * Checks how an ExecutionEvent measures its running time, compares with other events and turns
 * into JSON and back. Two builders supply the events: one with a chosen span and no provider or
 * handoff reason, one with every optional set. The enumeration tests pin the Chinese labels, and
 * the coding tests then meet the same labels inside the records, so a changed label shows up in
 * both places. The test of an unfinished step replaces the shared process clock and has to put it
 * back before it ends, while the others work on fixed times or on records changed in memory.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Models/ExecutionEvent.h"
#include "Platform/Json/Json.h"
#include "Platform/Time/Clock.h"

namespace vorli {
namespace {

using nlohmann::json;
using platform::json::JsonError;
using platform::time::Date;
using platform::uuid::Uuid;

// A start that is exactly representable, so that start + span - start is the span.
constexpr double kStart = 819000000.0;

// Only the span matters to the duration tests; a negative one puts the end before the start. The
// ids are random, so two calls give unequal events, and a test that needs an equal one has to
// copy.
ExecutionEvent finishedEvent(double seconds) {
    return ExecutionEvent(Uuid::random(), Uuid::random(), ExecutionActor::vorli, std::nullopt,
                          ExecutionInteraction::decision, "任务条件", "内部解析需求", "上车点：当前位置",
                          Date::fromTimeIntervalSince1970(kStart), Date::fromTimeIntervalSince1970(kStart + seconds),
                          ExecutionEventState::succeeded);
}

// Sets provider, finishedAt and handoffReason, so that the record has all twelve keys. The times
// 100.25 and 101.5 are exact in binary, which lets the JSON tests compare them with plain
// equality.
ExecutionEvent fullEvent() {
    return ExecutionEvent(Uuid::random(), Uuid::random(), ExecutionActor::provider, std::string("携程"),
                          ExecutionInteraction::apiCall, "官方搜索链接", "生成官方交接", "https://example.com/?q=%E4%B8%AD",
                          Date::fromTimeIntervalSinceReferenceDate(100.25),
                          Date::fromTimeIntervalSinceReferenceDate(101.5), ExecutionEventState::waitingForUser,
                          std::string("请在官方页面核对结果并自行确认交易。"));
}

// Each label is checked in both directions, from value to text and back. The JSON records carry
// these same texts, so changing a label here also changes what can be read from records written
// earlier.
TEST(ExecutionEventEnumerations, RawValuesAreTheLabelsAndTheOnlyTextForm) {
    const std::vector<std::pair<ExecutionActor, std::string_view>> actors = {
        {ExecutionActor::user, "用户"},
        {ExecutionActor::vorli, "VORLI"},
        {ExecutionActor::provider, "合作平台"},
        {ExecutionActor::system, "系统"},
    };
    for (const auto& [actor, label] : actors) {
        SCOPED_TRACE(std::string(label));
        EXPECT_EQ(rawValue(actor), label);
        EXPECT_EQ(fromRawValue<ExecutionActor>(label), actor);
    }
    const std::vector<std::pair<ExecutionEventState, std::string_view>> states = {
        {ExecutionEventState::running, "进行中"},
        {ExecutionEventState::succeeded, "已完成"},
        {ExecutionEventState::waitingForUser, "等待用户"},
        {ExecutionEventState::failed, "失败"},
        {ExecutionEventState::skipped, "已跳过"},
    };
    for (const auto& [state, label] : states) {
        SCOPED_TRACE(std::string(label));
        EXPECT_EQ(rawValue(state), label);
        EXPECT_EQ(fromRawValue<ExecutionEventState>(label), state);
    }
    const std::vector<std::pair<ExecutionInteraction, std::string_view>> interactions = {
        {ExecutionInteraction::apiCall, "接口调用"},
        {ExecutionInteraction::decision, "自动筛选"},
        {ExecutionInteraction::navigation, "页面跳转"},
        {ExecutionInteraction::userTap, "用户点击"},
        {ExecutionInteraction::handoff, "人工接管"},
    };
    for (const auto& [interaction, label] : interactions) {
        SCOPED_TRACE(std::string(label));
        EXPECT_EQ(rawValue(interaction), label);
        EXPECT_EQ(fromRawValue<ExecutionInteraction>(label), interaction);
    }

    // Matching is exact: no trimming, no folding of case and no fallback to the enumerator's name.
    // "vorli" fails although "VORLI" is a label, and a blank before or after a label is enough to
    // miss it.
    for (const char* text : {"vorli", "用户 ", " VORLI", "", "user", "system"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fromRawValue<ExecutionActor>(text), std::nullopt);
    }
    for (const char* text : {"waitingForUser", "等待用户 ", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fromRawValue<ExecutionEventState>(text), std::nullopt);
    }
    // A line break at the end counts as a difference too, so text taken from a file has to be
    // stripped by the caller.
    for (const char* text : {"apiCall", "人工接管\n", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fromRawValue<ExecutionInteraction>(text), std::nullopt);
    }
}

// Durations have three forms. Below one second the text is fixed, below sixty seconds it is
// rounded to whole seconds, and from sixty on it is split into minutes and seconds with the
// fraction dropped.
TEST(ExecutionEventDuration, TextsOfElapsedTimes) {
    struct Case {
        double seconds;
        const char* text;
    };
    // The rows sit on both sides of each switch. 0.999 is not rounded up to one second, and 59.5
    // gives 60 seconds rather than one minute because the form is chosen before rounding. There is
    // no hour form: 3725.9 is cut to 3725, which is 62 times 60 plus 5. The last row needs more
    // than 32 bits for its minutes: 16666666666 times 60 is 999999999960, which leaves 40.
    const Case cases[] = {
        {0, "<1 秒"},
        {0.999, "<1 秒"},
        {1.0, "1 秒"},
        {1.49, "1 秒"},
        {1.5, "2 秒"},
        {59.49, "59 秒"},
        {59.5, "60 秒"},  // rounded below a minute, cut off from a minute on
        {60, "1 分 0 秒"},
        {60.9, "1 分 0 秒"},
        {61.7, "1 分 1 秒"},
        {75, "1 分 15 秒"},
        {119.99, "1 分 59 秒"},
        {3600, "60 分 0 秒"},
        {3725.9, "62 分 5 秒"},
        {1e12, "16666666666 分 40 秒"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const ExecutionEvent event = finishedEvent(c.seconds);
        // Near 819000000 neighbouring doubles lie about 1.2e-7 apart, so an end such as start +
        // 0.999 is itself rounded and the span comes back slightly off. The tolerance is wider
        // than that step.
        EXPECT_NEAR(event.duration(), c.seconds, 1e-6);
        EXPECT_EQ(event.durationText(), c.text);
    }
}

// A negative span is clamped to zero, so the text falls into the form for less than a second and
// shows no minus sign.
TEST(ExecutionEventDuration, AnEndBeforeTheStartIsNoTime) {
    const ExecutionEvent event = finishedEvent(-30);
    EXPECT_EQ(event.duration(), 0);
    EXPECT_EQ(event.durationText(), "<1 秒");
}

TEST(ExecutionEventDuration, AnUnfinishedStepGrowsWithTheSharedClock) {
    auto clock = std::make_shared<platform::time::ManualClock>(kStart);
    platform::time::install(clock);
    // The clock is shared by the whole process. The destructor takes the manual clock out again
    // however the test is left, so that later tests do not run on a time that stands still.
    struct Uninstall {
        ~Uninstall() { platform::time::install(nullptr); }
    } uninstall;

    // This shorter constructor takes no end time, which leaves finishedAt absent. The duration is
    // then measured against the clock at the moment of asking, so the same const event gives
    // different answers as time passes.
    const ExecutionEvent event(Uuid::random(), Uuid::random(), ExecutionActor::system, std::nullopt,
                               ExecutionInteraction::handoff, "第三方官方页面", "等待用户打开", "",
                               Date::fromTimeIntervalSince1970(kStart), ExecutionEventState::running);
    EXPECT_EQ(event.finishedAt, std::nullopt);
    EXPECT_EQ(event.handoffReason, std::nullopt);
    EXPECT_EQ(event.duration(), 0);
    EXPECT_EQ(event.durationText(), "<1 秒");
    clock->advance(5.25);
    EXPECT_DOUBLE_EQ(event.duration(), 5.25);
    EXPECT_EQ(event.durationText(), "5 秒");
    // The clock now stands 125.25 seconds after the start, and 125 is two minutes and five
    // seconds.
    clock->advance(120);
    EXPECT_EQ(event.durationText(), "2 分 5 秒");
}

// Equality covers the optionals as well as the id, so two events with the same content but
// different ids are not equal.
TEST(ExecutionEventEquality, ComparesEveryFieldIdIncluded) {
    const ExecutionEvent event = fullEvent();
    const ExecutionEvent copy = event;
    EXPECT_EQ(copy, event);

    // The id has no setter in use here, so a variant is built by passing all the other values
    // through the constructor. Only state, finishedAt and handoffReason are assigned directly
    // below.
    const ExecutionEvent otherId(Uuid::random(), event.runID(), event.actor(), event.provider(), event.interaction(),
                                 event.target(), event.action(), event.detail(), event.startedAt(), event.finishedAt,
                                 event.state, event.handoffReason);
    EXPECT_NE(otherId, event);

    ExecutionEvent changed = event;
    changed.state = ExecutionEventState::succeeded;
    EXPECT_NE(changed, event);
    // Starting again from the original keeps one difference at a time; otherwise the earlier
    // change would already make the events unequal.
    changed = event;
    changed.finishedAt = std::nullopt;
    EXPECT_NE(changed, event);
    changed = event;
    changed.handoffReason = std::nullopt;
    EXPECT_NE(changed, event);
    changed = event;
    // The same text built anew is equal again, so the reason is compared by content.
    changed.handoffReason = std::string("请在官方页面核对结果并自行确认交易。");
    EXPECT_EQ(changed, event);

    const ExecutionEvent noProvider(event.id(), event.runID(), event.actor(), std::nullopt, event.interaction(),
                                    event.target(), event.action(), event.detail(), event.startedAt(),
                                    event.finishedAt, event.state, event.handoffReason);
    EXPECT_NE(noProvider, event);
    // An empty provider and an absent one are different values, and neither may be folded into the
    // other.
    const ExecutionEvent emptyProvider(event.id(), event.runID(), event.actor(), std::string(), event.interaction(),
                                       event.target(), event.action(), event.detail(), event.startedAt(),
                                       event.finishedAt, event.state, event.handoffReason);
    EXPECT_NE(emptyProvider, noProvider);
}

TEST(ExecutionEventCoding, AbsentOptionalsWriteNoKeyAndReadBackAbsent) {
    const ExecutionEvent event = finishedEvent(2);
    ExecutionEvent unfinished = event;
    // The builder already leaves provider and handoffReason absent, so clearing the end makes all
    // three optionals absent.
    unfinished.finishedAt = std::nullopt;
    const json record = unfinished.toJSON();
    ASSERT_TRUE(record.is_object());
    // Twelve fields less the three absent optionals. An absent value is left out altogether rather
    // than written as null.
    EXPECT_EQ(record.size(), 9u);
    for (const char* key : {"provider", "finishedAt", "handoffReason"}) EXPECT_FALSE(record.contains(key)) << key;
    EXPECT_EQ(record["id"], event.id().uuidString());
    EXPECT_EQ(record["runID"], event.runID().uuidString());
    EXPECT_EQ(record["actor"], "VORLI");
    EXPECT_EQ(record["interaction"], "自动筛选");
    EXPECT_EQ(record["state"], "已完成");
    EXPECT_EQ(record["target"], "任务条件");
    // Times are written as seconds from the reference date and not from 1970, so the offset
    // between the two has to be taken off kStart.
    EXPECT_EQ(record["startedAt"], kStart - Date::kReferenceDateSince1970);

    const ExecutionEvent decoded = ExecutionEvent::fromJSON(record);
    EXPECT_EQ(decoded, unfinished);
    EXPECT_EQ(decoded.provider(), std::nullopt);
    EXPECT_EQ(decoded.finishedAt, std::nullopt);
    EXPECT_EQ(decoded.handoffReason, std::nullopt);
}

// The provider actor is written as its label, while the provider's own name stands under a
// separate key. The detail holds a percent-encoded link, which has to come back unchanged.
TEST(ExecutionEventCoding, EveryFieldRoundTrips) {
    const ExecutionEvent event = fullEvent();
    const json record = event.toJSON();
    EXPECT_EQ(record.size(), 12u);
    EXPECT_EQ(record["actor"], "合作平台");
    EXPECT_EQ(record["provider"], "携程");
    EXPECT_EQ(record["finishedAt"], 101.5);
    EXPECT_EQ(ExecutionEvent::fromJSON(record), event);
}

// Reading fails with JsonError on a missing or mistyped required value and on an unknown label. It
// is lenient in three places: null for an optional, lower case in an id, and keys it does not
// know.
TEST(ExecutionEventCoding, ReadingIsStrictAboutRequiredKeysTypesAndLabels) {
    const json valid = fullEvent().toJSON();
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {"state that is no state label", [](json& r) { r["state"] = "完成"; }, false},
        {"state given by its case name", [](json& r) { r["state"] = "waitingForUser"; }, false},
        {"actor given by its case name", [](json& r) { r["actor"] = "vorli"; }, false},
        {"interaction label with a blank", [](json& r) { r["interaction"] = "接口调用 "; }, false},
        {"actor as a number", [](json& r) { r["actor"] = 1; }, false},
        {"id that is no UUID", [](json& r) { r["id"] = "not-a-uuid"; }, false},
        {"id with a missing digit", [](json& r) { r["id"] = "E621E1F8-C36C-495A-93FC-0C247A3E6E5"; }, false},
        {"id in lower case", [](json& r) { r["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"; }, true},
        {"startedAt as a text", [](json& r) { r["startedAt"] = "2026-12-15T08:00:00Z"; }, false},
        {"target as null", [](json& r) { r["target"] = nullptr; }, false},
        {"detail as a number", [](json& r) { r["detail"] = 5; }, false},
        {"provider as a number", [](json& r) { r["provider"] = 5; }, false},
        {"provider as null", [](json& r) { r["provider"] = nullptr; }, true},
        {"finishedAt as null", [](json& r) { r["finishedAt"] = nullptr; }, true},
        {"handoffReason as null", [](json& r) { r["handoffReason"] = nullptr; }, true},
        {"a key of its own", [](json& r) { r["extra"] = {1, 2}; }, true},
        {"not an object", [](json& r) { r = json::array({r}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy of the valid record, so a failure can come only from that
        // one change.
        json record = valid;
        c.change(record);
        if (c.decodes) {
            EXPECT_NO_THROW(ExecutionEvent::fromJSON(record));
        } else {
            EXPECT_THROW(ExecutionEvent::fromJSON(record), JsonError);
        }
    }
    // These are the nine keys that a record has when all optionals are absent. Taking away any one
    // of them must fail rather than yield a default.
    for (const char* key : {"id", "runID", "actor", "interaction", "target", "action", "detail", "startedAt", "state"}) {
        SCOPED_TRACE(key);
        json record = valid;
        record.erase(key);
        EXPECT_THROW(ExecutionEvent::fromJSON(record), JsonError);
    }

    // Case is not kept when an id is read: it is written back in upper case, so the text may
    // differ from the input although the id is the same.
    json lowerCase = valid;
    lowerCase["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    EXPECT_EQ(ExecutionEvent::fromJSON(lowerCase).id().uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    json withNulls = valid;
    withNulls["provider"] = nullptr;
    withNulls["handoffReason"] = nullptr;
    const ExecutionEvent decoded = ExecutionEvent::fromJSON(withNulls);
    EXPECT_EQ(decoded.provider(), std::nullopt);
    EXPECT_EQ(decoded.handoffReason, std::nullopt);
}

}  // namespace
}  // namespace vorli
