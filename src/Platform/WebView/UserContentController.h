#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Json/Json.h"
#include "Platform/WebView/WebViewTypes.h"

namespace vorli::platform::webview {

class UserContentController;

class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    // Called on the main thread for each message the page posts to the handler's name.
    virtual void didReceive(UserContentController& controller, const ScriptMessage& message) = 0;
};

// Answers one message: a result and no error, or no result and an error text, which rejects
// the page's promise with an Error of that message. Callable once, from any thread; a reply
// handler dropped without being called rejects the page's promise.
using ReplyHandler = std::function<void(std::optional<json::Value> result, std::optional<std::string> error)>;

// A reply handler that passes the first call to `send` and ignores later ones; dropped without
// a call, it sends a rejection instead. Backends give their handlers one of these, so the page's
// promise always settles.
ReplyHandler onceReplyHandler(ReplyHandler send);

class ScriptMessageHandlerWithReply {
public:
    virtual ~ScriptMessageHandlerWithReply() = default;
    // Called on the main thread for each message the page posts to the handler's name.
    virtual void didReceive(UserContentController& controller, const ScriptMessage& message,
                            ReplyHandler replyHandler) = 0;
};

// The scripts a web view injects into its documents and the message handlers its pages may
// post to (`window.webkit.messageHandlers.<name>.postMessage(body)`). Handlers are held
// strongly, as the web view holds the controller; removing a handler releases it.
//
// Scripts and handlers are added before the web view is made: once a web view uses the
// controller, adding throws std::logic_error. Removing stays possible; a message for a removed
// handler reaches nobody (with a reply expected, the page's promise is rejected).
class UserContentController {
public:
    UserContentController() = default;
    UserContentController(const UserContentController&) = delete;
    UserContentController& operator=(const UserContentController&) = delete;

    void addUserScript(UserScript script);
    const std::vector<UserScript>& userScripts() const { return scripts_; }

    // A name may be used once per world; adding it again throws std::invalid_argument.
    void add(std::shared_ptr<ScriptMessageHandler> handler, const std::string& name,
             ContentWorld world = ContentWorld::page);
    void addScriptMessageHandler(std::shared_ptr<ScriptMessageHandlerWithReply> handler, ContentWorld world,
                                 const std::string& name);
    void removeScriptMessageHandler(const std::string& name, ContentWorld world = ContentWorld::page);

    struct HandlerName {
        std::string name;
        ContentWorld world;
        bool withReply;
        bool operator==(const HandlerName&) const = default;
    };
    // The handlers' names in the order they were added.
    std::vector<HandlerName> handlerNames() const;

    // The longest message body (as the page's JSON text, in bytes) the handlers take; none for
    // no limit. Backends that get the body as text hand a longer one to its handler as null,
    // without parsing it, as they do a body they cannot read. Set before the web view is made,
    // like the additions.
    void setMaximumMessageLength(std::optional<std::size_t> length);
    std::optional<std::size_t> maximumMessageLength() const { return maximumMessageLength_; }

    // For backends: hands a page's message to the handler of its name and world, on the main
    // thread. Without a reply, a message for a name that has no such handler is dropped. With
    // one, the handler gets the reply handler; a message that finds no handler expecting a reply
    // is rejected at once. False when no handler took the message.
    bool deliver(const ScriptMessage& message);
    bool deliver(const ScriptMessage& message, ReplyHandler replyHandler);

    // Called by WebView::make: from here on the controller's additions are fixed.
    void seal() { sealed_ = true; }
    bool isSealed() const { return sealed_; }

private:
    using Handler = std::variant<std::shared_ptr<ScriptMessageHandler>, std::shared_ptr<ScriptMessageHandlerWithReply>>;
    void insert(const std::string& name, ContentWorld world, Handler handler);

    std::vector<UserScript> scripts_;
    std::vector<std::pair<std::pair<std::string, ContentWorld>, Handler>> handlers_;
    std::optional<std::size_t> maximumMessageLength_;
    bool sealed_ = false;
};

}  // namespace vorli::platform::webview
