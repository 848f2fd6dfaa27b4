/*
 * Checks how a request becomes a link to a provider's official search page, and which events go
 * with it. The tests call handoff, collect the emitted events, and compare the link both as exact
 * text and after splitting and decoding its query, so that wrong escaping cannot hide. A
 * successful run gives three events and a handoff; a refused one gives the first event and then a
 * ProviderAdapterError. Further tests replace the hosts, step the clock and hold up the emitter to
 * establish the order of the steps.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Services/OfficialSearchHandoffAdapter.h"
#include "Services/ProviderAdapter.h"
#include "TaskEngineTestSupport.h"

namespace vorli {
namespace {

using platform::runtime::Task;
using platform::uuid::Uuid;
using testing::RecordedEvents;
using testing::runToEnd;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Accepts both cases of the letters, so 'B' and 'b' give 11. The result -1 lets decoded tell a
// real escape from a stray percent sign.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The four marks and the alphanumerics are the characters that URL syntax leaves unescaped. The
// cast is needed because std::isalnum is undefined for negative values, which the bytes of UTF-8
// text have where char is signed.
bool isUnreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Decodes one name or value of the query. Only unreserved characters may stand as themselves:
// an unescaped "+", "&", "=", "%", "#", blank or non-ASCII byte fails the test.
std::string decoded(const std::string& part) {
    std::string text;
    for (std::size_t i = 0; i < part.size(); ++i) {
        // The length test comes first so that the two digits are read only if they exist. For %E5
        // the sum is 14 * 16 + 5 = 229, a single byte; a Chinese character is put together from
        // three such rounds.
        if (part[i] == '%' && i + 2 < part.size() && hexDigit(part[i + 1]) >= 0 && hexDigit(part[i + 2]) >= 0) {
            text += static_cast<char>(hexDigit(part[i + 1]) * 16 + hexDigit(part[i + 2]));
            // Skips the two digits; the loop's own step moves past the percent sign.
            i += 2;
            continue;
        }
        // A percent sign without two hex digits also ends up here, as it is not unreserved. The
        // failure is non-fatal and the character is kept, so the later comparison still shows the
        // whole value.
        if (!isUnreserved(part[i])) ADD_FAILURE() << "unescaped '" << part[i] << "' in " << part;
        text += part[i];
    }
    return text;
}

// The query as a search page reads it: split at "&", each item at its first "=", both parts
// percent-decoded.
Pairs queryPairsOf(const platform::url::Url& url) {
    Pairs pairs;
    // A missing query is treated like an empty one and then reported below as an item without '='.
    const std::string query = url.query().value_or("");
    std::size_t start = 0;
    // The bound is inclusive so that a trailing "&" still yields one more, empty item, which is
    // reported. With "w=a&" the second round starts at 4, the length of the query.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(start, end - start);
        // Only the first '=' separates. A further one stays in the value, where decoded reports it
        // as unescaped.
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) {
            ADD_FAILURE() << "a query item without '=': " << item;
            return pairs;
        }
        pairs.emplace_back(decoded(item.substr(0, equals)), decoded(item.substr(equals + 1)));
        // When the last item ended at the end of the query, this moves start beyond the length and
        // ends the loop.
        start = end + 1;
    }
    return pairs;
}

// One request with the link expected for it. The link pins the exact escaping and the order of the
// parameters, while query states in readable form what the page receives.
struct Success {
    const char* name;
    TransactionDomain domain;
    std::string request;
    std::string provider;
    std::string link;
    Pairs query;
};

// Besides the link, each case checks that the request is kept word for word as the summary, and
// that provider, title and events name the same provider.
TEST(OfficialSearchHandoffAdapter, BuildsTheProvidersSearchLinkAndThreeEvents) {
    // For train, only the two places travel in the link; date and seat are left out. Without 到 the
    // departure stays empty but is still sent as from=, and the request becomes the destination,
    // minus a ride verb: 打车去火车站买票 gives 去火车站买票. The other domains send the request unchanged. A
    // blank is written as %20, not as "+".
    const std::vector<Success> cases = {
        {"train with a route",
         TransactionDomain::train,
         "北京到上海5月1日二等座火车票",
         "携程",
         "https://trains.ctrip.com/TrainBooking/Search.aspx?from=%E5%8C%97%E4%BA%AC&to=%E4%B8%8A%E6%B5%B7",
         {{"from", "北京"}, {"to", "上海"}}},
        {"train: the lead-in before 从 does not travel as the departure",
         TransactionDomain::train,
         "帮我订下周五从北京到上海的高铁票",
         "携程",
         "https://trains.ctrip.com/TrainBooking/Search.aspx?from=%E5%8C%97%E4%BA%AC&to=%E4%B8%8A%E6%B5%B7",
         {{"from", "北京"}, {"to", "上海"}}},
        {"train: of two 从 the last one starts the departure",
         TransactionDomain::train,
         "从天津从北京到上海",
         "携程",
         "https://trains.ctrip.com/TrainBooking/Search.aspx?from=%E5%8C%97%E4%BA%AC&to=%E4%B8%8A%E6%B5%B7",
         {{"from", "北京"}, {"to", "上海"}}},
        {"train: a departure that begins with 从 travels whole",
         TransactionDomain::train,
         "我想从从化到广州",
         "携程",
         "https://trains.ctrip.com/TrainBooking/Search.aspx?from=%E4%BB%8E%E5%8C%96&to=%E5%B9%BF%E5%B7%9E",
         {{"from", "从化"}, {"to", "广州"}}},
        {"train without 到: the whole request is the destination",
         TransactionDomain::train,
         "买一张明天的高铁票",
         "携程",
         "https://trains.ctrip.com/TrainBooking/Search.aspx?from=&to="
         "%E4%B9%B0%E4%B8%80%E5%BC%A0%E6%98%8E%E5%A4%A9%E7%9A%84%E9%AB%98%E9%93%81%E7%A5%A8",
         {{"from", ""}, {"to", "买一张明天的高铁票"}}},
        {"train without a route loses the ride verb",
         TransactionDomain::train,
         "打车去火车站买票",
         "携程",
         "https://trains.ctrip.com/TrainBooking/Search.aspx?from=&to="
         "%E5%8E%BB%E7%81%AB%E8%BD%A6%E7%AB%99%E4%B9%B0%E7%A5%A8",
         {{"from", ""}, {"to", "去火车站买票"}}},
        {"hotel",
         TransactionDomain::hotel,
         "外滩 附近",
         "携程",
         "https://hotels.ctrip.com/hotels/list?keyword=%E5%A4%96%E6%BB%A9%20%E9%99%84%E8%BF%91",
         {{"keyword", "外滩 附近"}}},
        {"shopping",
         TransactionDomain::shopping,
         "帮我买一件黑色T恤，L码",
         "京东",
         "https://so.m.jd.com/ware/search.action?keyword="
         "%E5%B8%AE%E6%88%91%E4%B9%B0%E4%B8%80%E4%BB%B6%E9%BB%91%E8%89%B2T%E6%81%A4%EF%BC%8CL%E7%A0%81",
         {{"keyword", "帮我买一件黑色T恤，L码"}}},
        {"food", TransactionDomain::food, "奶茶", "美团", "https://i.meituan.com/s/?w=%E5%A5%B6%E8%8C%B6", {{"w", "奶茶"}}},
        {"food with an empty request", TransactionDomain::food, "", "美团", "https://i.meituan.com/s/?w=", {{"w", ""}}},
    };
    const OfficialSearchHandoffAdapter adapter;
    // The call goes through the interface, so this test also covers the adapter as its callers see
    // it through SearchHandoffProvider.
    const SearchHandoffProvider& provider = adapter;
    for (const Success& c : cases) {
        SCOPED_TRACE(c.name);
        const Uuid runID = Uuid::random();
        RecordedEvents recorded;
        auto outcome = runToEnd(provider.handoff(runID, c.domain, c.request, recorded.emitter()));
        ASSERT_TRUE(outcome.finished);
        ASSERT_TRUE(outcome.value.has_value());
        const OfficialHandoff& handoff = *outcome.value;

        EXPECT_EQ(handoff.runID(), runID);
        EXPECT_EQ(handoff.domain(), c.domain);
        EXPECT_EQ(handoff.provider(), c.provider);
        EXPECT_EQ(handoff.sourceLabel(), "官方搜索（未计佣）");
        EXPECT_EQ(handoff.title(), "打开" + c.provider);
        EXPECT_EQ(handoff.taskSummary(), c.request);
        EXPECT_EQ(handoff.url().string(), c.link);
        EXPECT_EQ(handoff.url().scheme(), "https");
        // Compares names, values and their order, since Pairs is a sequence and not a map.
        EXPECT_EQ(queryPairsOf(handoff.url()), c.query);
        // Has to agree with the source label and the boundary notice, which both tell the user
        // that no commission is tracked.
        EXPECT_FALSE(handoff.isAffiliateTracked());
        EXPECT_EQ(handoff.boundaryNotice(), "此链接没有被标记为联盟计佣结果。VORLI没有交易权限，不会冒充已经下单。");

        const auto& events = *recorded.events;
        // Fatal, because the three events are taken by index below.
        ASSERT_EQ(events.size(), 3u);
        for (const ExecutionEvent& event : events) {
            EXPECT_EQ(event.runID(), runID);
            EXPECT_TRUE(event.finishedAt.has_value());
        }
        const ExecutionEvent& parsed = events[0];
        EXPECT_EQ(parsed.actor(), ExecutionActor::vorli);
        EXPECT_EQ(parsed.provider(), std::nullopt);
        EXPECT_EQ(parsed.interaction(), ExecutionInteraction::decision);
        // The first event names the domain by its raw value and has no provider, as it describes
        // the reading of the task; the two that follow carry the provider's name.
        EXPECT_EQ(parsed.target(), rawValue(c.domain));
        EXPECT_EQ(parsed.action(), "解析任务");
        EXPECT_EQ(parsed.detail(), c.request);
        EXPECT_EQ(parsed.state, ExecutionEventState::succeeded);
        EXPECT_EQ(parsed.handoffReason, std::nullopt);

        const ExecutionEvent& linked = events[1];
        EXPECT_EQ(linked.actor(), ExecutionActor::provider);
        EXPECT_EQ(linked.provider(), c.provider);
        EXPECT_EQ(linked.interaction(), ExecutionInteraction::apiCall);
        EXPECT_EQ(linked.target(), "官方搜索链接");
        EXPECT_EQ(linked.action(), "生成官方交接");
        // The event shows the very link that the handoff carries, with its escapes and not in
        // decoded form.
        EXPECT_EQ(linked.detail(), c.link);
        EXPECT_EQ(linked.state, ExecutionEventState::succeeded);
        EXPECT_EQ(linked.handoffReason, std::nullopt);

        const ExecutionEvent& handedOver = events[2];
        EXPECT_EQ(handedOver.actor(), ExecutionActor::system);
        EXPECT_EQ(handedOver.provider(), c.provider);
        EXPECT_EQ(handedOver.interaction(), ExecutionInteraction::handoff);
        EXPECT_EQ(handedOver.target(), "第三方官方页面");
        EXPECT_EQ(handedOver.action(), "等待用户打开");
        EXPECT_EQ(handedOver.detail(), "未创建订单、未叫车、未提交或支付。");
        // The adapter's part is finished, so the event has a finish time, but its state stays open
        // until the user acts on the official page.
        EXPECT_EQ(handedOver.state, ExecutionEventState::waitingForUser);
        EXPECT_EQ(handedOver.handoffReason, "请在官方页面核对结果并自行确认交易。");
    }
}

// Sends characters that have a meaning in a URL, or are easily lost, through encoding and back.
// The result must be equal byte for byte, including blanks at either end and line breaks.
TEST(OfficialSearchHandoffAdapter, EveryValueDecodesBackExactly) {
    // "%E4%B8%AD" looks as if it were encoded already. Its percent signs must be escaped again as
    // %25, or the page would read one Chinese character in place of the nine typed ones.
    const std::vector<std::string> values = {
        "a+b",          "a&b=c",        "100%",          "%E4%B8%AD",  "#tag",      "两 个  空格",
        "😀👨‍👩‍👧 emoji",     "中文，。“”",     "?/:@!$'()*,;", "line\nbreak\ttab", " lead and trail ", "~-._",
    };
    const OfficialSearchHandoffAdapter adapter;
    // These domains put the untouched request into one parameter. Train is left out because it
    // takes the request apart, and it is checked after the loop.
    for (const TransactionDomain domain : {TransactionDomain::hotel, TransactionDomain::shopping, TransactionDomain::food}) {
        for (const std::string& value : values) {
            SCOPED_TRACE(std::string(rawValue(domain)) + ": " + value);
            RecordedEvents recorded;
            auto outcome = runToEnd(adapter.handoff(Uuid::random(), domain, value, recorded.emitter()));
            ASSERT_TRUE(outcome.value.has_value());
            const auto& url = outcome.value->url();
            // An unescaped "#" would end the query and move the rest of the value into the
            // fragment.
            EXPECT_EQ(url.fragment(), std::nullopt);
            ASSERT_TRUE(url.query().has_value());
            const Pairs pairs = queryPairsOf(url);
            // An unescaped "&" would split the value into several items. The check is fatal since
            // the pair is read by index next.
            ASSERT_EQ(pairs.size(), 1u);
            EXPECT_EQ(pairs[0].first, domain == TransactionDomain::food ? "w" : "keyword");
            EXPECT_EQ(pairs[0].second, value);
            EXPECT_EQ(outcome.value->taskSummary(), value);
        }
    }
    // Both train values, in their fixed order.
    RecordedEvents recorded;
    // Places the reserved characters inside the two place names, so that the route is read first
    // and each part is escaped on its own.
    auto outcome = runToEnd(
        adapter.handoff(Uuid::random(), TransactionDomain::train, "从A&B=1到C+D#2", recorded.emitter()));
    ASSERT_TRUE(outcome.value.has_value());
    // The extra parentheses keep the commas of the braced list from being taken as separators
    // between macro arguments.
    EXPECT_EQ(queryPairsOf(outcome.value->url()), (Pairs{{"from", "A&B=1"}, {"to", "C+D#2"}}));
}

// First compares the default adapter with the standard hosts, then shows that an adapter given
// other hosts builds its link from those.
TEST(OfficialSearchHandoffAdapter, TheHostsAreSettings) {
    const OfficialSearchHosts standard = OfficialSearchHosts::standard();
    const std::vector<std::pair<TransactionDomain, std::string>> hosts = {
        {TransactionDomain::train, standard.trainSearch},
        {TransactionDomain::hotel, standard.hotel},
        {TransactionDomain::shopping, standard.shoppingSearch},
        {TransactionDomain::food, standard.foodDelivery},
    };
    const OfficialSearchHandoffAdapter adapter;
    for (const auto& [domain, host] : hosts) {
        SCOPED_TRACE(host);
        RecordedEvents recorded;
        auto outcome = runToEnd(adapter.handoff(Uuid::random(), domain, "x", recorded.emitter()));
        ASSERT_TRUE(outcome.value.has_value());
        EXPECT_EQ(outcome.value->url().host(), host);
    }

    // Designated initializers have to follow the order in which the members are declared, so
    // reordering the struct breaks this line at compile time.
    const OfficialSearchHandoffAdapter own(OfficialSearchHosts{
        .trainSearch = "trains.example.test",
        .hotel = "hotels.example.test",
        .shoppingSearch = "shop.example.test:8443",
        .foodDelivery = "food.example.test",
    });
    RecordedEvents recorded;
    auto outcome = runToEnd(own.handoff(Uuid::random(), TransactionDomain::shopping, "鞋", recorded.emitter()));
    ASSERT_TRUE(outcome.value.has_value());
    // The setting may include a port, which is carried into the link; path and parameter name stay
    // those of the standard host.
    EXPECT_EQ(outcome.value->url().string(), "https://shop.example.test:8443/ware/search.action?keyword=%E9%9E%8B");
}

// A call that must fail, with the error kind and the exact text expected. The hosts belong to the
// case because some refusals come from the domain and others from the configured host.
struct Refusal {
    const char* name;
    TransactionDomain domain;
    OfficialSearchHosts hosts;
    ProviderAdapterError::Kind kind;
    const char* message;
};

// The request is reported before anything can be refused, so each failure leaves exactly one event
// behind and no handoff.
TEST(OfficialSearchHandoffAdapter, RefusesAfterTheFirstEvent) {
    const auto standard = OfficialSearchHosts::standard();
    // Changes only the food host in a copy, so the other hosts keep their standard values.
    auto withFood = [&](std::string host) {
        OfficialSearchHosts hosts = standard;
        hosts.foodDelivery = std::move(host);
        return hosts;
    };
    using Kind = ProviderAdapterError::Kind;
    // Ride and flight are refused although the hosts are valid. The remaining cases use a
    // supported domain with a host text that is more or other than a host: a slash would begin the
    // path, "#" the fragment, and text before "@" would become user information, leaving a
    // different host behind it. Port 70000 is above 65535, the highest possible.
    const std::vector<Refusal> cases = {
        {"ride", TransactionDomain::ride, standard, Kind::unsupportedCapability,
         "当前没有已授权的网约车报价与订单草稿能力；不会把驾车导航当作叫车。"},
        {"flight", TransactionDomain::flight, standard, Kind::unsupportedCapability,
         "当前没有已授权的航班实时报价与订单草稿能力；不会把通用航班首页当作内部比价结果。"},
        {"host with a blank", TransactionDomain::food, withFood("i.meituan .com"), Kind::providerFailure,
         "无法生成官方链接。"},
        {"empty host", TransactionDomain::food, withFood(""), Kind::providerFailure, "无法生成官方链接。"},
        {"host with a path", TransactionDomain::food, withFood("evil.example/redirect?to="), Kind::providerFailure,
         "无法生成官方链接。"},
        {"host with a fragment", TransactionDomain::food, withFood("i.meituan.com#"), Kind::providerFailure,
         "无法生成官方链接。"},
        {"host with user information", TransactionDomain::food, withFood("i.meituan.com@evil.example"),
         Kind::providerFailure, "无法生成官方链接。"},
        {"host with a port out of range", TransactionDomain::food, withFood("i.meituan.com:70000"),
         Kind::providerFailure, "无法生成官方链接。"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const OfficialSearchHandoffAdapter adapter(c.hosts);
        const Uuid runID = Uuid::random();
        RecordedEvents recorded;
        auto outcome = runToEnd(adapter.handoff(runID, c.domain, "从北京打车到上海", recorded.emitter()));
        ASSERT_TRUE(outcome.finished);
        EXPECT_FALSE(outcome.value.has_value());
        // Must be fatal, as rethrowing a null exception pointer is undefined.
        ASSERT_TRUE(outcome.error);
        try {
            // Rethrowing is the way to get from the stored pointer back to the typed error with
            // its kind and message.
            std::rethrow_exception(outcome.error);
        } catch (const ProviderAdapterError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.errorDescription(), c.message);
            EXPECT_STREQ(error.what(), c.message);
        } catch (...) {
            // Turns an exception of another type into a readable failure inside the current trace
            // and lets the remaining cases run.
            ADD_FAILURE() << "not a ProviderAdapterError";
        }
        const auto& events = *recorded.events;
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].runID(), runID);
        EXPECT_EQ(events[0].target(), rawValue(c.domain));
        EXPECT_EQ(events[0].detail(), "从北京打车到上海");
        EXPECT_EQ(events[0].actor(), ExecutionActor::vorli);
    }
}

// Each event takes two readings, start and finish, and the clock moves by one second per reading.
TEST(OfficialSearchHandoffAdapter, ReadsTheTimeForEachStepInOrder) {
    testing::InstalledClock installed(std::make_shared<testing::SteppingClock>(500));
    const OfficialSearchHandoffAdapter adapter;
    RecordedEvents recorded;
    auto outcome = runToEnd(adapter.handoff(Uuid::random(), TransactionDomain::hotel, "西湖", recorded.emitter()));
    ASSERT_TRUE(outcome.value.has_value());
    const auto& events = *recorded.events;
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        // Event 2, the last, therefore starts at 500 + 4 = 504 and finishes at 505. An extra
        // reading between the steps would shift the events after it.
        EXPECT_EQ(events[i].startedAt().timeIntervalSince1970(), 500.0 + 2 * i);
        EXPECT_EQ(events[i].finishedAt->timeIntervalSince1970(), 501.0 + 2 * i);
    }
}

TEST(OfficialSearchHandoffAdapter, GoesOnOnlyAfterEachEmitHasReturned) {
    testing::Gate gate;
    std::vector<ExecutionEvent> received;
    // The event is recorded before the wait, which lets the test see a step as reported while the
    // adapter is still held inside it.
    const ExecutionEventEmitter emit = [&](ExecutionEvent event) -> Task<void> {
        received.push_back(std::move(event));
        co_await gate.wait();
    };
    const OfficialSearchHandoffAdapter adapter;
    platform::runtime::ManualExecutor executor;
    std::optional<OfficialHandoff> handoff;
    // Data is passed as parameters because the closure is a temporary, while the coroutine goes on
    // after this statement. The references point to locals of the test, which stay alive through
    // the runs below.
    platform::runtime::spawn(executor, [](const OfficialSearchHandoffAdapter& adapter, ExecutionEventEmitter emit,
                                          std::optional<OfficialHandoff>& handoff) -> Task<void> {
        handoff.emplace(co_await adapter.handoff(Uuid::random(), TransactionDomain::food, "奶茶", std::move(emit)));
    }(adapter, emit, handoff));
    // Each round runs up to the next blocked emit, checks that exactly one more event has arrived,
    // and then lets that emit return. In the third round all events are there but the handoff is
    // not, so the adapter also waits for its last emit.
    for (std::size_t expected = 1; expected <= 3; ++expected) {
        executor.runUntilIdle();
        EXPECT_EQ(received.size(), expected);
        EXPECT_FALSE(handoff.has_value());
        gate.release();
    }
    // Needed because the last release only permits progress; this run carries the adapter to its
    // return.
    executor.runUntilIdle();
    ASSERT_TRUE(handoff.has_value());
    EXPECT_EQ(received.size(), 3u);
}

}  // namespace
}  // namespace vorli
