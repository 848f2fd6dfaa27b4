/*
 * Checks that assigning to a Published member notifies the subscribers of its ObservableObject
 * before the new value is stored. Each subscribe() call returns a Subscription that owns the
 * registration and ends it when it is cancelled or destroyed. The callbacks run inside the
 * assignment, so the log can be compared right after it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/ObservableObject.h"
#include "Platform/Runtime/Published.h"

using namespace vorli::platform::runtime;

namespace {

class Counter : public ObservableObject {
public:
    // Passing *this links the member to its owner, which is how an assignment here reaches
    // subscribers of the whole object.
    Published<int> count{*this, 1};
    Published<std::string> label{*this, "开始"};
};

}  // namespace

TEST(RuntimeObservable, WillChangeArrivesWhileTheOldValueIsStillStored) {
    Counter counter;
    std::vector<std::string> log;
    auto subscription = counter.subscribe([&] {
        // Reads the members during the notification, so count = 2 logs the old count=1, and the
        // label change then logs count=2 with the old label.
        log.push_back("willChange count=" + std::to_string(counter.count.get()) + " label=" + *counter.label);
    });

    counter.count = 2;
    counter.label = "完成";
    counter.count = 2;  // an equal value is still announced
    EXPECT_EQ(log, (std::vector<std::string>{"willChange count=1 label=开始", "willChange count=2 label=开始",
                                             "willChange count=2 label=完成"}));
    EXPECT_EQ(counter.count.get(), 2);
    EXPECT_EQ(counter.label->size(), std::string("完成").size());
}

TEST(RuntimeObservable, SubscriptionsEndWithTheirOwnerInSubscriptionOrder) {
    Counter counter;
    std::vector<std::string> log;
    std::optional<Subscription> first = counter.subscribe([&] { log.push_back("first"); });
    auto second = counter.subscribe([&] { log.push_back("second"); });
    counter.count = 5;
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));

    first.reset();
    counter.count = 6;
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "second"}));

    // The registration moves along with the object. The log grows from 3 to 4 entries on the next
    // change, which shows that it survived cancel() on the old variable.
    Subscription moved = std::move(second);
    second.cancel();  // moved-from: must not unsubscribe the moved one
    counter.count = 7;
    EXPECT_EQ(log.size(), 4u);
    moved.cancel();
    counter.count = 8;
    EXPECT_EQ(log.size(), 4u);
}

TEST(RuntimeObservable, AnObserverMayUnsubscribeDuringANotification) {
    Counter counter;
    std::vector<std::string> log;
    std::optional<Subscription> other;
    // Held through a pointer declared before the callback, because the callback must reach the
    // subscription that subscribe() returns only afterwards.
    auto self = std::make_unique<Subscription>();
    *self = counter.subscribe([&] {
        log.push_back("self");
        other.reset();
        self->cancel();
    });
    other = counter.subscribe([&] { log.push_back("other"); });

    counter.count = 2;  // the snapshot still reaches "other" this time
    // Both subscriptions are gone by now, so this change adds nothing to the log.
    counter.count = 3;
    EXPECT_EQ(log, (std::vector<std::string>{"self", "other"}));
}

TEST(RuntimeObservable, ASubscriptionMayOutliveTheObject) {
    Subscription subscription;
    {
        Counter counter;
        // The assignment moves the subscription out of the block, while the counter it belongs to
        // is destroyed at the closing brace.
        subscription = counter.subscribe([] {});
    }
    subscription.cancel();  // must not touch the destroyed object
    SUCCEED();
}
