#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/ExecutionEvent.h"
#include "Models/InternalTaskPlan.h"
#include "Models/OfficialHandoff.h"
#include "Models/TransactionDraft.h"
#include "Platform/Runtime/ObservableObject.h"
#include "Platform/Runtime/Published.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Uuid/Uuid.h"
#include "Services/InternalTaskPlanner.h"

namespace vorli {

// The native assistant's store, on the main actor: the request text the user edits, and one
// task run at a time made from it — its timeline, its internal plan, the official hand-off
// link and the last error. Views observe it (subscribe()) and read its published properties;
// they write only taskText (and may clear lastError).
//
// A run picks the request's domain by keywords, has the planner read the request and, when
// the plan allows it, the search hand-off build a link; both run on the background executor
// while the run waits on the main actor, and every step they report is appended to events()
// on the main actor before they go on. The store must be owned by a std::shared_ptr (make()):
// a run keeps it alive until the run ends; the callbacks handed to the producers hold it
// weakly and drop what arrives once it is gone.
class ExecutionStore final : public platform::runtime::ObservableObject,
                             public std::enable_shared_from_this<ExecutionStore> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    using Uuid = platform::uuid::Uuid;

    static constexpr std::string_view kInitialTaskText = "从当前位置打车到徐州东站";

    // A store with the initial values and a new planner; the hand-off provider left null is a
    // new OfficialSearchHandoffAdapter with the providers' own hosts. Creating the store starts
    // nothing: no run, no request, no timer.
    static std::shared_ptr<ExecutionStore> make(std::shared_ptr<const SearchHandoffProvider> officialSearchAdapter = nullptr);

    ExecutionStore(Passkey, std::shared_ptr<const SearchHandoffProvider> officialSearchAdapter);

    // Published properties, in this order. The first six change only through the store.
    const Uuid& runID() const noexcept { return runID_.get(); }
    const std::vector<ExecutionEvent>& events() const noexcept { return events_.get(); }
    const std::optional<InternalTaskPlan>& plan() const noexcept { return plan_.get(); }
    // No run sets it: the store prepares no order draft.
    const std::optional<TransactionDraft>& draft() const noexcept { return draft_.get(); }
    const std::optional<OfficialHandoff>& handoff() const noexcept { return handoff_.get(); }
    bool isRunning() const noexcept { return isRunning_.get(); }
    const std::string& taskText() const noexcept { return taskText_.get(); }
    const std::optional<std::string>& lastError() const noexcept { return lastError_.get(); }

    // Edits the request; a run in progress keeps the text it started with.
    void setTaskText(std::string text);
    void setLastError(std::optional<std::string> text);

    // Starts a run from the current taskText unless one is in progress (then it does nothing)
    // and returns at once; the run goes on in a task of its own on the main actor, which can
    // be neither awaited nor cancelled. Main actor only.
    void startTask();

private:
    static TransactionDomain detectDomain(std::string_view request);
    static platform::runtime::Task<void> run(std::shared_ptr<ExecutionStore> store, Uuid runID, std::string request);
    static platform::runtime::Task<void> deliver(std::weak_ptr<ExecutionStore> store, ExecutionEvent event);
    static std::string localizedDescription(std::exception_ptr error);
    ExecutionEventEmitter emitter();
    void appendEvent(ExecutionEvent event);

    platform::runtime::Published<Uuid> runID_{*this, Uuid::random()};
    platform::runtime::Published<std::vector<ExecutionEvent>> events_{*this};
    platform::runtime::Published<std::optional<InternalTaskPlan>> plan_{*this};
    platform::runtime::Published<std::optional<TransactionDraft>> draft_{*this};
    platform::runtime::Published<std::optional<OfficialHandoff>> handoff_{*this};
    platform::runtime::Published<bool> isRunning_{*this, false};
    platform::runtime::Published<std::string> taskText_{*this, std::string(kInitialTaskText)};
    platform::runtime::Published<std::optional<std::string>> lastError_{*this};

    const std::shared_ptr<const SearchHandoffProvider> officialSearchAdapter_;
    const InternalTaskPlanner taskPlanner_;
};

}  // namespace vorli
