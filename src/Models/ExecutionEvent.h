#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Models/RawValue.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Time/Date.h"
#include "Platform/Uuid/Uuid.h"

// One step of a task run's timeline, and who, how and with which outcome it was taken. The
// raw values of the three enumerations are the labels the timeline shows.
namespace vorli {

enum class ExecutionActor { user, vorli, provider, system };
enum class ExecutionEventState { running, succeeded, waitingForUser, failed, skipped };
enum class ExecutionInteraction { apiCall, decision, navigation, userTap, handoff };

template <>
struct RawValueTable<ExecutionActor> {
    static constexpr std::array<std::pair<ExecutionActor, std::string_view>, 4> cases{{
        {ExecutionActor::user, "用户"},
        {ExecutionActor::vorli, "VORLI"},
        {ExecutionActor::provider, "合作平台"},
        {ExecutionActor::system, "系统"},
    }};
    static constexpr bool listsAllCases = false;
};

template <>
struct RawValueTable<ExecutionEventState> {
    static constexpr std::array<std::pair<ExecutionEventState, std::string_view>, 5> cases{{
        {ExecutionEventState::running, "进行中"},
        {ExecutionEventState::succeeded, "已完成"},
        {ExecutionEventState::waitingForUser, "等待用户"},
        {ExecutionEventState::failed, "失败"},
        {ExecutionEventState::skipped, "已跳过"},
    }};
    static constexpr bool listsAllCases = false;
};

template <>
struct RawValueTable<ExecutionInteraction> {
    static constexpr std::array<std::pair<ExecutionInteraction, std::string_view>, 5> cases{{
        {ExecutionInteraction::apiCall, "接口调用"},
        {ExecutionInteraction::decision, "自动筛选"},
        {ExecutionInteraction::navigation, "页面跳转"},
        {ExecutionInteraction::userTap, "用户点击"},
        {ExecutionInteraction::handoff, "人工接管"},
    }};
    static constexpr bool listsAllCases = false;
};

class ExecutionEvent {
public:
    using Uuid = platform::uuid::Uuid;
    using Date = platform::time::Date;

    ExecutionEvent(Uuid id, Uuid runID, ExecutionActor actor, std::optional<std::string> provider,
                   ExecutionInteraction interaction, std::string target, std::string action, std::string detail,
                   Date startedAt, std::optional<Date> finishedAt, ExecutionEventState state,
                   std::optional<std::string> handoffReason = std::nullopt);
    // The same without an end: the step has not finished.
    ExecutionEvent(Uuid id, Uuid runID, ExecutionActor actor, std::optional<std::string> provider,
                   ExecutionInteraction interaction, std::string target, std::string action, std::string detail,
                   Date startedAt, ExecutionEventState state, std::optional<std::string> handoffReason = std::nullopt);

    const Uuid& id() const noexcept { return id_; }
    const Uuid& runID() const noexcept { return runID_; }
    ExecutionActor actor() const noexcept { return actor_; }
    const std::optional<std::string>& provider() const noexcept { return provider_; }
    ExecutionInteraction interaction() const noexcept { return interaction_; }
    const std::string& target() const noexcept { return target_; }
    const std::string& action() const noexcept { return action_; }
    const std::string& detail() const noexcept { return detail_; }
    const Date& startedAt() const noexcept { return startedAt_; }

    // Seconds from the start to the end, or to the shared clock's present while the step has
    // not finished; never negative.
    double duration() const;
    // "<1 秒", "n 秒" below a minute (rounded, a half away from zero), else "m 分 s 秒" (cut off).
    std::string durationText() const;

    // The keyed record; the three optional fields write no key when absent.
    nlohmann::json toJSON() const;
    // Throws platform::json::JsonError; no partial event is ever made.
    static ExecutionEvent fromJSON(const nlohmann::json& value);

    friend bool operator==(const ExecutionEvent&, const ExecutionEvent&) = default;

private:
    Uuid id_;
    Uuid runID_;
    ExecutionActor actor_;
    std::optional<std::string> provider_;
    ExecutionInteraction interaction_;
    std::string target_;
    std::string action_;
    std::string detail_;
    Date startedAt_;

public:
    // A copy may be changed; every producer makes its events finished already.
    std::optional<Date> finishedAt;
    ExecutionEventState state;
    std::optional<std::string> handoffReason;
};

// How a producer reports a finished step: it awaits the call before it goes on. The call
// never fails and may come from any thread.
using ExecutionEventEmitter = std::function<platform::runtime::Task<void>(ExecutionEvent)>;

}  // namespace vorli
