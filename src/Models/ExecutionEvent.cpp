/*
 * Builds one timeline step, measures its span, words that span for display, and turns the step
 * into a keyed JSON record and back. The wording starts from the measured span, which depends on
 * the shared clock only while no end is set. Writing and reading share key names and the treatment
 * of absent values, so a change on one side needs its match on the other. Reading decodes the
 * fields into locals and builds the event last.
 */
#include "Models/ExecutionEvent.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "Models/ModelCoding.h"
#include "Platform/Time/Clock.h"

namespace vorli {

namespace {

using nlohmann::json;

// Plain decimal digits of a whole number held in a double, so that even an absurd span
// is written without an out-of-range conversion to an integer type.
std::string wholeNumber(double value) {
    // The largest finite double has 309 digits before the point; with a sign and the closing zero
    // it takes 311 bytes and is not cut.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return buffer;
}

}  // namespace

ExecutionEvent::ExecutionEvent(Uuid id, Uuid runID, ExecutionActor actor, std::optional<std::string> provider,
                               ExecutionInteraction interaction, std::string target, std::string action,
                               std::string detail, Date startedAt, std::optional<Date> finishedAt,
                               ExecutionEventState state, std::optional<std::string> handoffReason)
    : id_(id),
      runID_(runID),
      actor_(actor),
      provider_(std::move(provider)),
      interaction_(interaction),
      target_(std::move(target)),
      action_(std::move(action)),
      detail_(std::move(detail)),
      startedAt_(startedAt),
      finishedAt(finishedAt),
      state(state),
      handoffReason(std::move(handoffReason)) {}

ExecutionEvent::ExecutionEvent(Uuid id, Uuid runID, ExecutionActor actor, std::optional<std::string> provider,
                               ExecutionInteraction interaction, std::string target, std::string action,
                               std::string detail, Date startedAt, ExecutionEventState state,
                               std::optional<std::string> handoffReason)
    : ExecutionEvent(id, runID, actor, std::move(provider), interaction, std::move(target), std::move(action),
                     std::move(detail), startedAt, std::nullopt, state, std::move(handoffReason)) {}

double ExecutionEvent::duration() const {
    const double end = finishedAt ? finishedAt->timeIntervalSince1970() : platform::time::shared().now();
    // A start later than the end, say 100 against 90, gives -10 here and is returned as 0.
    const double elapsed = end - startedAt_.timeIntervalSince1970();
    // Written so that a span that is not a number also reads as none.
    return elapsed > 0 ? elapsed : 0;
}

std::string ExecutionEvent::durationText() const {
    // Measured once, because the span of an unfinished step moves on between calls and the
    // branches below must judge and print the same value.
    const double seconds = duration();
    if (seconds < 1) return "<1 秒";
    if (seconds < 60) return wholeNumber(std::round(seconds)) + " 秒";
    // The fraction goes first because wholeNumber rounds: 119.9 becomes 119 and reads as 1 minute
    // 59 seconds, while a remainder of 59.9 would print as 60.
    const double whole = std::trunc(seconds);
    return wholeNumber(std::trunc(seconds / 60)) + " 分 " + wholeNumber(std::fmod(whole, 60)) + " 秒";
}

json ExecutionEvent::toJSON() const {
    json record = json::object();
    record["id"] = coding::encodeUuid(id_);
    record["runID"] = coding::encodeUuid(runID_);
    record["actor"] = encodeRawValue(actor_);
    // Left out rather than written as null; optionalString reads the missing key back as an empty
    // optional.
    if (provider_) record["provider"] = *provider_;
    record["interaction"] = encodeRawValue(interaction_);
    record["target"] = target_;
    record["action"] = action_;
    record["detail"] = detail_;
    record["startedAt"] = coding::encodeDate(startedAt_);
    if (finishedAt) record["finishedAt"] = coding::encodeDate(*finishedAt);
    record["state"] = encodeRawValue(state);
    if (handoffReason) record["handoffReason"] = *handoffReason;
    return record;
}

ExecutionEvent ExecutionEvent::fromJSON(const json& value) {
    using namespace coding;
    const json& object = requireObject(value, "ExecutionEvent");
    auto id = decodeUuid(requiredMember(object, "id"), "id");
    auto runID = decodeUuid(requiredMember(object, "runID"), "runID");
    auto actor = decodeRawValue<ExecutionActor>(requiredMember(object, "actor"));
    auto provider = optionalString(object, "provider");
    auto interaction = decodeRawValue<ExecutionInteraction>(requiredMember(object, "interaction"));
    auto target = decodeString(requiredMember(object, "target"), "target");
    auto action = decodeString(requiredMember(object, "action"), "action");
    auto detail = decodeString(requiredMember(object, "detail"), "detail");
    auto startedAt = decodeDate(requiredMember(object, "startedAt"), "startedAt");
    // A missing or null end yields an unfinished event whose duration follows the clock; an end
    // that is not a number throws.
    auto finishedAt = optionalDate(object, "finishedAt");
    auto state = decodeRawValue<ExecutionEventState>(requiredMember(object, "state"));
    auto handoffReason = optionalString(object, "handoffReason");
    return ExecutionEvent(id, runID, actor, std::move(provider), interaction, std::move(target), std::move(action),
                          std::move(detail), startedAt, finishedAt, state, std::move(handoffReason));
}

}  // namespace vorli
