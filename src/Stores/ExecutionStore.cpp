#include "Stores/ExecutionStore.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "Platform/Runtime/BackgroundExecutor.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/ExecutorSwitch.h"
#include "Services/OfficialSearchHandoffAdapter.h"
#include "Services/ProviderAdapter.h"

namespace vorli {

namespace runtime = platform::runtime;

namespace {

struct DomainKeywords {
    TransactionDomain domain;
    std::array<std::string_view, 4> keywords;  // empty entries are unused
};

// Tried in this order: the first row with a keyword in the request wins, so a flight request
// that also says "买" stays a flight, and a hotel or train request that mentions getting a
// car there stays a hotel or train request.
constexpr std::array<DomainKeywords, 6> kDomainKeywords{{
    {TransactionDomain::flight, {"机票", "航班", "飞机", ""}},
    {TransactionDomain::train, {"火车票", "高铁", "动车", "列车"}},
    {TransactionDomain::hotel, {"酒店", "宾馆", "住宿", "入住"}},
    {TransactionDomain::food, {"外卖", "点餐", "奶茶", "咖啡"}},
    {TransactionDomain::ride, {"打车", "叫车", "网约车", "出租车"}},
    {TransactionDomain::shopping, {"买", "购物", "商品", ""}},
}};

}  // namespace

std::shared_ptr<ExecutionStore> ExecutionStore::make(std::shared_ptr<const SearchHandoffProvider> officialSearchAdapter) {
    if (!officialSearchAdapter) officialSearchAdapter = std::make_shared<OfficialSearchHandoffAdapter>();
    return std::make_shared<ExecutionStore>(Passkey{}, std::move(officialSearchAdapter));
}

ExecutionStore::ExecutionStore(Passkey, std::shared_ptr<const SearchHandoffProvider> officialSearchAdapter)
    : officialSearchAdapter_(std::move(officialSearchAdapter)) {
    if (!officialSearchAdapter_) throw std::invalid_argument("the execution store needs a hand-off provider");
}

void ExecutionStore::setTaskText(std::string text) { taskText_ = std::move(text); }

void ExecutionStore::setLastError(std::optional<std::string> text) { lastError_ = std::move(text); }

void ExecutionStore::startTask() {
    if (isRunning()) return;
    // Drawn before anything changes: if the random source fails, the store stays as it was.
    const Uuid newRun = Uuid::random();
    runID_ = newRun;
    events_ = {};
    plan_ = std::nullopt;
    draft_ = std::nullopt;
    handoff_ = std::nullopt;
    lastError_ = std::nullopt;
    isRunning_ = true;
    runtime::spawn(runtime::mainActor(), run(shared_from_this(), newRun, taskText()));
}

TransactionDomain ExecutionStore::detectDomain(std::string_view request) {
    for (const auto& row : kDomainKeywords) {
        for (std::string_view keyword : row.keywords) {
            if (!keyword.empty() && request.find(keyword) != std::string_view::npos) return row.domain;
        }
    }
    return TransactionDomain::shopping;
}

runtime::Task<void> ExecutionStore::run(std::shared_ptr<ExecutionStore> store, Uuid runID, std::string request) {
    const TransactionDomain domain = detectDomain(request);
    std::exception_ptr failure;

    std::optional<InternalTaskPlan> plan;
    try {
        plan.emplace(co_await runtime::runOn(runtime::backgroundExecutor(),
                                             store->taskPlanner_.makePlan(runID, domain, request, store->emitter())));
    } catch (...) {
        // The planner has no failure of its own; a platform failure under it (the random
        // source) must still end the run, or the store would stay running for good.
        failure = std::current_exception();
    }
    if (plan) {
        store->plan_ = *plan;
        if (plan->canOfferOfficialHandoff()) {
            try {
                OfficialHandoff handoff = co_await runtime::runOn(
                    runtime::backgroundExecutor(),
                    store->officialSearchAdapter_->handoff(runID, domain, request, store->emitter()));
                store->handoff_ = std::move(handoff);
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) store->lastError_ = localizedDescription(failure);
    store->isRunning_ = false;
}

ExecutionEventEmitter ExecutionStore::emitter() {
    return [store = weak_from_this()](ExecutionEvent event) { return deliver(store, std::move(event)); };
}

runtime::Task<void> ExecutionStore::deliver(std::weak_ptr<ExecutionStore> store, ExecutionEvent event) {
    if (store.expired()) co_return;
    runtime::Executor& producer = co_await runtime::currentExecutor();
    co_await runtime::resumeOn(runtime::mainActor());
    // Locked on the main actor, so that the last reference, if this is it, goes there too.
    if (auto alive = store.lock()) alive->appendEvent(std::move(event));
    co_await runtime::resumeOn(producer);
}

void ExecutionStore::appendEvent(ExecutionEvent event) {
    std::vector<ExecutionEvent> grown = events();
    grown.push_back(std::move(event));
    events_ = std::move(grown);
}

std::string ExecutionStore::localizedDescription(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProviderAdapterError& adapterError) {
        return adapterError.errorDescription();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "未能完成操作。";
    }
}

}  // namespace vorli
