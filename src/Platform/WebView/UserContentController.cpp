/*
 * Holds the scripts and message handlers registered for a web view and passes a message to the
 * handler whose name and world both match. Once sealed_ is set, adding throws, while removing
 * still works. Plain and replying handlers share one list, and each deliver overload serves only
 * its own kind. onceReplyHandler stands apart from the list and wraps a reply function so that it
 * is called a single time.
 */
#include "Platform/WebView/UserContentController.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace vorli::platform::webview {

namespace {

// Passes on the first answer and drops later ones. If it is destroyed unanswered, it sends an
// error itself, so the asking side is not left waiting. Copying is barred because each copy would
// send a reply of its own.
class OnceReply {
public:
    explicit OnceReply(ReplyHandler send) : send_(std::move(send)) {}
    OnceReply(const OnceReply&) = delete;
    OnceReply& operator=(const OnceReply&) = delete;
    ~OnceReply() {
        if (!sent_.exchange(true)) send_(std::nullopt, "the message handler gave no reply");
    }
    void operator()(std::optional<json::Value> result, std::optional<std::string> error) {
        // The exchange returns the former value, so of several threads answering at once only one
        // sees false and sends.
        if (!sent_.exchange(true)) send_(std::move(result), std::move(error));
    }

private:
    ReplyHandler send_;
    std::atomic<bool> sent_{false};
};

}  // namespace

ReplyHandler onceReplyHandler(ReplyHandler send) {
    // Shared because a std::function must be copyable and OnceReply is not. The fallback reply
    // goes out when the last copy of the returned function is gone.
    auto once = std::make_shared<OnceReply>(std::move(send));
    return [once](std::optional<json::Value> result, std::optional<std::string> error) {
        (*once)(std::move(result), std::move(error));
    };
}

void UserContentController::addUserScript(UserScript script) {
    if (sealed_) throw std::logic_error("user scripts are added before the web view is made");
    scripts_.push_back(std::move(script));
}

void UserContentController::insert(const std::string& name, ContentWorld world, Handler handler) {
    if (sealed_) throw std::logic_error("message handlers are added before the web view is made");
    // The same name may be used in two worlds, but a plain and a replying handler cannot share one
    // name and world.
    auto key = std::make_pair(name, world);
    if (std::any_of(handlers_.begin(), handlers_.end(), [&](const auto& entry) { return entry.first == key; })) {
        throw std::invalid_argument("a message handler of this name already exists: " + name);
    }
    handlers_.emplace_back(std::move(key), std::move(handler));
}

void UserContentController::add(std::shared_ptr<ScriptMessageHandler> handler, const std::string& name,
                                ContentWorld world) {
    // Null is refused here so that deliver can call what it finds without checking.
    if (!handler) throw std::invalid_argument("no message handler");
    insert(name, world, std::move(handler));
}

void UserContentController::addScriptMessageHandler(std::shared_ptr<ScriptMessageHandlerWithReply> handler,
                                                    ContentWorld world, const std::string& name) {
    if (!handler) throw std::invalid_argument("no message handler");
    insert(name, world, std::move(handler));
}

void UserContentController::removeScriptMessageHandler(const std::string& name, ContentWorld world) {
    auto key = std::make_pair(name, world);
    // Does nothing when no entry matches.
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == key; });
}

void UserContentController::setMaximumMessageLength(std::optional<std::size_t> length) {
    if (sealed_) throw std::logic_error("the message length is set before the web view is made");
    maximumMessageLength_ = length;
}

std::vector<UserContentController::HandlerName> UserContentController::handlerNames() const {
    std::vector<HandlerName> names;
    for (const auto& [key, handler] : handlers_) {
        names.push_back({key.first, key.second, std::holds_alternative<std::shared_ptr<ScriptMessageHandlerWithReply>>(handler)});
    }
    return names;
}

bool UserContentController::deliver(const ScriptMessage& message) {
    auto key = std::make_pair(message.name, message.world);
    auto found = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& entry) { return entry.first == key; });
    if (found == handlers_.end()) return false;
    auto* handler = std::get_if<std::shared_ptr<ScriptMessageHandler>>(&found->second);
    // A replying handler under this name counts as not found, since this overload has no reply to
    // offer it.
    if (handler == nullptr) return false;
    // Held for the call: the handler may remove itself while it runs.
    auto strong = *handler;
    strong->didReceive(*this, message);
    return true;
}

bool UserContentController::deliver(const ScriptMessage& message, ReplyHandler replyHandler) {
    auto key = std::make_pair(message.name, message.world);
    auto found = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& entry) { return entry.first == key; });
    auto* handler = found == handlers_.end()
                        ? nullptr
                        : std::get_if<std::shared_ptr<ScriptMessageHandlerWithReply>>(&found->second);
    // Covers both an unknown name and a plain handler. The error is sent before returning, so the
    // caller gets an answer either way.
    if (handler == nullptr) {
        replyHandler(std::nullopt, "no message handler of this name");
        return false;
    }
    // A copy, as in the other overload: removing the entry during the call would otherwise destroy
    // the running handler.
    auto strong = *handler;
    strong->didReceive(*this, message, std::move(replyHandler));
    // Says that the handler was called, not that it has replied; it may keep the reply function
    // and answer later.
    return true;
}

}  // namespace vorli::platform::webview
