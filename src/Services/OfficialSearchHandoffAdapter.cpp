/*
 * Turns a request into an HTTPS link to a provider's search page and reports the progress as
 * events. The request is first split into a route, then the domain selects host, path and query
 * parameters, and the query is escaped and joined to the checked base address. Trains are searched
 * by the route's two ends, the other supported domains by the whole request text. Each event is
 * awaited before the next step, so a refusal or a bad host setting surfaces after the parsing
 * event and before any link event.
 */
#include "Services/OfficialSearchHandoffAdapter.h"

#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Time/Clock.h"
#include "Platform/Url/Url.h"
#include "Services/ProviderAdapter.h"
#include "Services/TaskRoute.h"

namespace vorli {

namespace {

using platform::time::Date;
using platform::url::Url;
using platform::uuid::Uuid;

constexpr std::string_view kRideRefusal = "当前没有已授权的网约车报价与订单草稿能力；不会把驾车导航当作叫车。";
constexpr std::string_view kFlightRefusal =
    "当前没有已授权的航班实时报价与订单草稿能力；不会把通用航班首页当作内部比价结果。";
constexpr std::string_view kUnusableLink = "无法生成官方链接。";
constexpr std::string_view kNotHttps = "官方链接未通过 HTTPS 安全检查。";

Date now() { return Date::fromTimeIntervalSince1970(platform::time::shared().now()); }

// Without a route the whole request, less the ride verb, is the destination.
TaskRoute route(const std::string& request) {
    if (auto matched = matchTaskRoute(request)) return *std::move(matched);
    std::string to = request;
    constexpr std::string_view kRideVerb = "打车";
    // The search resumes at the erased position because the rest of the text has moved there:
    // "打车去机场" becomes "去机场". A text without the verb is left as it is.
    for (std::size_t at = to.find(kRideVerb); at != std::string::npos; at = to.find(kRideVerb, at)) {
        to.erase(at, kRideVerb.size());
    }
    return TaskRoute{"", std::move(to)};
}

std::string providerName(TransactionDomain domain) {
    switch (domain) {
        case TransactionDomain::ride:
            return "高德地图";
        case TransactionDomain::flight:
        case TransactionDomain::train:
        case TransactionDomain::hotel:
            return "携程";
        case TransactionDomain::shopping:
            return "京东";
        case TransactionDomain::food:
            return "美团";
    }
    return {};
}

// Everything but the unreserved characters is escaped, "+", "&", "=", "%" and "#" included,
// so that splitting the query at "&" and "=" and decoding each part (with "+" read either as
// itself or as a blank) gives back exactly the UTF-8 text that went in.
std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    // Works on UTF-8 bytes, so one Chinese character becomes three escapes: "京" is E4 BA AC and
    // gives "%E4%BA%AC".
    for (const char c : text) {
        // Plain char may be signed; without the cast, a byte such as 0xE4 could turn negative and
        // index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

// Borrows the host from the caller's hosts and the path and names from string literals, but owns
// the query values. It must not outlive those hosts.
struct SearchPage {
    const std::string* host = nullptr;
    std::string_view path;
    std::vector<std::pair<std::string_view, std::string>> query;
};

// Chooses the page, checks its base address, then adds the query. Failures leave as
// ProviderAdapterError, so no partial link is returned.
Url officialURL(const OfficialSearchHosts& hosts, TransactionDomain domain, const std::string& request,
                const TaskRoute& route) {
    SearchPage page;
    switch (domain) {
        case TransactionDomain::ride:
            throw ProviderAdapterError::unsupportedCapability(std::string(kRideRefusal));
        case TransactionDomain::flight:
            throw ProviderAdapterError::unsupportedCapability(std::string(kFlightRefusal));
        case TransactionDomain::train:
            // Without a recognised route, "from" is empty and "to" carries the whole request less
            // the ride verb, so the link is still built.
            page = {&hosts.trainSearch, "/TrainBooking/Search.aspx", {{"from", route.from}, {"to", route.to}}};
            break;
        case TransactionDomain::hotel:
            page = {&hosts.hotel, "/hotels/list", {{"keyword", request}}};
            break;
        case TransactionDomain::shopping:
            page = {&hosts.shoppingSearch, "/ware/search.action", {{"keyword", request}}};
            break;
        case TransactionDomain::food:
            page = {&hosts.foodDelivery, "/s/", {{"w", request}}};
            break;
    }

    const std::string base = "https://" + *page.host + std::string(page.path);
    // A host setting that carries more than a host (a path, a query, a fragment, user
    // information) would move the query off the search page or onto another one.
    const auto components = Url::parse(base);
    // With the path "/s/", a setting of "host/a" parses to "/a/s/" and is rejected. The port is
    // not examined, so "host:8443" can pass.
    if (!components || components->path() != page.path || components->query() || components->fragment() ||
        components->user() || components->password()) {
        throw ProviderAdapterError::providerFailure(std::string(kUnusableLink));
    }

    // For a route from 上海 to 北京 this gives "from=%E4%B8%8A%E6%B5%B7&to=%E5%8C%97%E4%BA%AC". An
    // empty value keeps its name and "=", as in "from=".
    std::string query;
    for (const auto& [name, value] : page.query) {
        if (!query.empty()) query += '&';
        query += percentEncoded(name);
        query += '=';
        query += percentEncoded(value);
    }
    // Parsed again as a whole, because the earlier check covered the base without its query.
    const auto link = Url::parse(base + "?" + query);
    if (!link || link->scheme() != "https") throw ProviderAdapterError::providerFailure(std::string(kNotHttps));
    return *link;
}

}  // namespace

OfficialSearchHandoffAdapter::OfficialSearchHandoffAdapter() : OfficialSearchHandoffAdapter(OfficialSearchHosts::standard()) {}

OfficialSearchHandoffAdapter::OfficialSearchHandoffAdapter(OfficialSearchHosts hosts) : hosts_(std::move(hosts)) {}

platform::runtime::Task<OfficialHandoff> OfficialSearchHandoffAdapter::handoff(Uuid runID, TransactionDomain domain,
                                                                              std::string request,
                                                                              ExecutionEventEmitter emit) const {
    const Date startedAt = now();
    const TaskRoute taskRoute = route(request);
    const Date parsedAt = now();
    // The request is copied into the event; the link and the final result still need it.
    co_await emit(ExecutionEvent(Uuid::random(), runID, ExecutionActor::vorli, std::nullopt,
                                 ExecutionInteraction::decision, std::string(rawValue(domain)), "解析任务", request,
                                 startedAt, parsedAt, ExecutionEventState::succeeded));

    const std::string provider = providerName(domain);
    const Date linkStartedAt = now();
    // Throws for ride and flight or an unusable host, which ends the task with just the parsing
    // event reported.
    const Url url = officialURL(hosts_, domain, request, taskRoute);
    const Date linkFinishedAt = now();
    co_await emit(ExecutionEvent(Uuid::random(), runID, ExecutionActor::provider, provider,
                                 ExecutionInteraction::apiCall, "官方搜索链接", "生成官方交接", url.string(),
                                 linkStartedAt, linkFinishedAt, ExecutionEventState::succeeded));

    // Nothing happens between these two times: the event marks the point where control passes to
    // the user.
    const Date handoffStartedAt = now();
    const Date handoffFinishedAt = now();
    co_await emit(ExecutionEvent(Uuid::random(), runID, ExecutionActor::system, provider,
                                 ExecutionInteraction::handoff, "第三方官方页面", "等待用户打开",
                                 "未创建订单、未叫车、未提交或支付。", handoffStartedAt, handoffFinishedAt,
                                 ExecutionEventState::waitingForUser, std::string("请在官方页面核对结果并自行确认交易。")));

    // The request is moved here, after its last use. The provider name and link are copied, since
    // both are const.
    co_return OfficialHandoff(Uuid::random(), runID, domain, provider, "官方搜索（未计佣）", "打开" + provider,
                              std::move(request), url, false,
                              "此链接没有被标记为联盟计佣结果。VORLI没有交易权限，不会冒充已经下单。");
}

}  // namespace vorli
