#pragma once

// What the WebKitGTK backend and its web process extension (webextension/) tell each other.
// Plain constants: the extension includes this without the app's headers.
namespace vorli::platform::webview::protocol {

// The extension module's folder, beside the app library.
inline constexpr const char* extensionFolder = "web-process-extensions";

// Initialisation data of every web process: the message handlers its pages get, as
// a(sb) = [(name, expects a reply)].
inline constexpr const char* initializationType = "a(sb)";

// The one handler registered with the engine itself, which only makes the engine give each frame
// its `window.webkit.messageHandlers`; no controller may use the name.
inline constexpr const char* namespaceHandlerName = "__webViewNamespace";

// A page's post, from the extension to the web view: (ssbsb) = (handler name, body as JSON text,
// posted from the main frame, the frame's URL or "" when it has none, expects a reply).
inline constexpr const char* scriptMessageName = "vorli.script-message";
inline constexpr const char* scriptMessageType = "(ssbsb)";

// The web view's reply to a post that expects one: (bs) = (resolved, the result as JSON text
// when resolved, else the error message the page's promise is rejected with).
inline constexpr const char* scriptReplyName = "vorli.script-reply";
inline constexpr const char* scriptReplyType = "(bs)";

}  // namespace vorli::platform::webview::protocol
