#include "Authentication/AlipayAuthorizationClient.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "Authentication/AuthModels.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Text/Text.h"

namespace vorli {

namespace {

using platform::payment::ResultCallback;
using platform::payment::ResultDictionary;

constexpr std::string_view kCallbackHost = "safepay";
constexpr std::size_t kCallbackURLLimit = 16384;
constexpr std::size_t kResultTextLimit = 8192;
// The result text is read as the query of a URL under a host that is reserved and never
// contacted.
constexpr std::string_view kResultPlaceholderBase = "https://alipay-result.invalid/?";

AlipayAuthorizationResult invalidResponse() {
    return AlipayAuthorizationResult::failure(AuthClientError(AuthClientError::Kind::invalidResponse));
}

// Runs the caller's completion on the main actor, later, in a job of its own.
void deliverOnMainActor(std::shared_ptr<const AlipayAuthorizationCompletion> completion,
                        AlipayAuthorizationResult result) {
    platform::runtime::mainActor().post(
        [completion = std::move(completion), result = std::move(result)] { (*completion)(result); });
}

// What the SDK is handed: it parses on whatever thread the SDK answers on and passes the
// outcome to the main actor, once for every result the SDK reports.
ResultCallback resultCallback(AlipayAuthorizationCompletion completion) {
    auto shared = std::make_shared<const AlipayAuthorizationCompletion>(std::move(completion));
    return [shared](std::optional<ResultDictionary> result) {
        deliverOnMainActor(shared, AlipayAuthorizationClient::parse(result));
    };
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of one query item part; a plus sign stays a plus sign. Nothing for a
// malformed escape or a result that is not UTF-8: such a part cannot be read reliably, and
// guessing what the payment app meant is not our call.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (!platform::text::isValidUTF8(decoded)) return std::nullopt;
    return decoded;
}

struct QueryItem {
    std::string name;
    std::optional<std::string> value;
};

// The items of a URL query, split at "&" and at the first "=" of each; an item without "="
// has no value. Nothing when a part does not decode.
std::optional<std::vector<QueryItem>> queryItems(std::string_view query) {
    std::vector<QueryItem> items;
    if (query.empty()) return items;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view item = query.substr(start, end - start);
        QueryItem decoded;
        const std::size_t equals = item.find('=');
        auto name = percentDecoded(item.substr(0, equals));
        if (!name) return std::nullopt;
        decoded.name = std::move(*name);
        if (equals != std::string_view::npos) {
            auto value = percentDecoded(item.substr(equals + 1));
            if (!value) return std::nullopt;
            decoded.value = std::move(*value);
        }
        items.push_back(std::move(decoded));
        if (end == query.size()) break;
        start = end + 1;
    }
    return items;
}

const platform::text::Regex& authCodePattern() {
    // A compiled pattern may be shared by the threads the SDK answers on.
    static const platform::text::Regex pattern("^[A-Za-z0-9_-]{8,512}$");
    return pattern;
}

}  // namespace

void AlipayAuthorizationClient::authorize(std::string authInfo, AlipayAuthorizationCompletion completion) {
    if (!completion) completion = [](AlipayAuthorizationResult) {};
    auto service = platform::payment::shared();
    if (!service) {
        deliverOnMainActor(std::make_shared<const AlipayAuthorizationCompletion>(std::move(completion)),
                           AlipayAuthorizationResult::failure(AuthClientError(AuthClientError::Kind::loginDisabled)));
        return;
    }
    service->authorize(authInfo, std::string(callbackScheme), resultCallback(std::move(completion)));
}

bool AlipayAuthorizationClient::handle(const platform::url::Url& url, AlipayAuthorizationCompletion completion) {
    if (url.scheme() != callbackScheme) return false;
    if (url.host() != kCallbackHost) return false;
    if (url.user() || url.password()) return false;
    if (url.string().size() >= kCallbackURLLimit) return false;
    auto service = platform::payment::shared();
    if (!service) return false;
    if (!completion) completion = [](AlipayAuthorizationResult) {};
    service->processAuthResult(url, resultCallback(std::move(completion)));
    return true;
}

AlipayAuthorizationResult AlipayAuthorizationClient::parse(const std::optional<ResultDictionary>& result) {
    if (!result) return invalidResponse();

    const auto statusEntry = result->find("resultStatus");
    const std::string status =
        statusEntry == result->end() ? std::string() : platform::payment::describe(statusEntry->second);
    if (status == "6001") {
        return AlipayAuthorizationResult::failure(AuthClientError(AuthClientError::Kind::authorizationCancelled));
    }
    if (status != "9000") return invalidResponse();

    const auto resultEntry = result->find("result");
    if (resultEntry == result->end() || !resultEntry->second.is_string()) return invalidResponse();
    const auto& text = resultEntry->second.get_ref<const std::string&>();
    if (text.size() >= kResultTextLimit || !platform::text::isValidUTF8(text)) return invalidResponse();

    std::string whole(kResultPlaceholderBase);
    whole += text;
    const auto url = platform::url::Url::parse(whole);
    if (!url || !url->query()) return invalidResponse();
    const auto items = queryItems(*url->query());
    if (!items || items->empty()) return invalidResponse();

    const QueryItem* authCode = nullptr;
    const QueryItem* resultCode = nullptr;
    std::size_t authCodes = 0;
    std::size_t resultCodes = 0;
    for (const auto& item : *items) {
        if (item.name == "auth_code") {
            authCode = &item;
            ++authCodes;
        } else if (item.name == "result_code") {
            resultCode = &item;
            ++resultCodes;
        }
    }
    // The whole value must be the code: "$" alone would also let a trailing line break through.
    if (authCodes != 1 || !authCode->value || !authCodePattern().matchesEntirely(*authCode->value)) {
        return invalidResponse();
    }
    if (resultCodes != 1 || resultCode->value != std::optional<std::string>("200")) return invalidResponse();

    return AlipayAuthorizationResult::success(*authCode->value);
}

}  // namespace vorli
