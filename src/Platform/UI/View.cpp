/*
 * Launches a callable's coroutine as a detached main-actor task, ignoring an empty callable.
 */
#include "Platform/UI/View.h"

namespace vorli::platform::ui {

namespace {

using Body = std::function<runtime::Task<void>()>;

// A lambda coroutine reads its captures through the closure, so this frame's by-value pointer must
// hold it across suspensions.
runtime::Task<void> runKeptAlive(std::shared_ptr<Body> body) { co_await (*body)(); }

}  // namespace

void startTask(std::function<runtime::Task<void>()> body) {
    if (!body) return;
    runtime::spawn(runtime::mainActor(), runKeptAlive(std::make_shared<Body>(std::move(body))));
}

}  // namespace vorli::platform::ui
