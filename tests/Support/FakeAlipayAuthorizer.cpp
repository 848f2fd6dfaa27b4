/*
 * Stores each request with its completion and answers only through the complete functions. The
 * index counts authorizations and handled URLs separately, from 0 and in order of arrival.
 */
#include "Support/FakeAlipayAuthorizer.h"

#include <stdexcept>
#include <utility>

namespace vorli::test {

void FakeAlipayAuthorizer::authorize(std::string authInfo, AlipayAuthorizationCompletion completion) {
    authorizations_.push_back({std::move(authInfo), std::move(completion)});
}

bool FakeAlipayAuthorizer::handle(const platform::url::Url& url, AlipayAuthorizationCompletion completion) {
    const bool taken = !refuseURLs_;
    // The flag is read first, so a refused URL is still listed, but with an empty completion that
    // completeURL() rejects before calling.
    handled_.push_back({url.string(), taken, taken ? std::move(completion) : AlipayAuthorizationCompletion{}});
    return taken;
}

void FakeAlipayAuthorizer::completeAuthorization(AlipayAuthorizationResult result, std::size_t index) {
    if (authorizations_.empty()) throw std::logic_error("no authorization was started");
    // With three authorizations, npos selects index 2; an index of 3 makes at() throw
    // std::out_of_range.
    const auto& entry = authorizations_.at(index == npos ? authorizations_.size() - 1 : index);
    entry.completion(std::move(result));
}

void FakeAlipayAuthorizer::completeURL(AlipayAuthorizationResult result, std::size_t index) {
    if (handled_.empty()) throw std::logic_error("no URL was handled");
    const auto& entry = handled_.at(index == npos ? handled_.size() - 1 : index);
    if (!entry.taken) throw std::logic_error("a refused URL has no completion");
    entry.completion(std::move(result));
}

}  // namespace vorli::test
