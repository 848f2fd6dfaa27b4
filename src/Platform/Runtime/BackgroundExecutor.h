#pragma once

#include <memory>

#include "Platform/Runtime/Executor.h"

namespace vorli::platform::runtime {

// The process-wide executor for work that belongs to no actor: the shared worker threads
// until a test installs another (usually a second ManualExecutor it pumps itself). Work posted
// to the worker threads starts in the order it was posted but may run on several threads at
// once; one task never has two resumptions queued, so its own steps never overlap.
Executor& backgroundExecutor();
// As installMainActor(): install before starting any work, and let posted work finish before
// the next install, since tasks keep a plain reference to the executor they run on.
void installBackgroundExecutor(std::shared_ptr<Executor> executor);

}  // namespace vorli::platform::runtime
