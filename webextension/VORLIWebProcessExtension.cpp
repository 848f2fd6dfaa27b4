// The app's web process extension. WebKitGTK gives the page's script messages no frame facts,
// so this module defines the page's message handler objects itself, in every frame, before the
// frame's first script: each post goes to the web view with the body and the facts of the frame
// it came from, and a reply settles the page's promise.
#include <webkit/webkit-web-process-extension.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/WebView/WebProcessExtensionProtocol.h"

namespace protocol = vorli::platform::webview::protocol;

namespace {

template <typename T>
struct Unref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref<T>>;

struct Handler {
    std::string name;
    bool expectsReply;
};

// The engine makes the JavaScript objects of `window.webkit` and its `messageHandlers` afresh
// whenever nothing refers to them any more, and a fresh one has lost the handlers defined on
// it. So each frame's current ones are held here, until its next document or its end.
struct FrameDocument {
    Owned<JSCValue> webkit;
    Owned<JSCValue> messageHandlers;
};

struct Extension {
    WebKitWebProcessExtension* extension = nullptr;
    std::vector<Handler> handlers;
    std::unordered_map<WebKitFrame*, FrameDocument> documents;
};

Extension& state() {
    static Extension extension;
    return extension;
}

void frameGone(gpointer, GObject* frame) { state().documents.erase(reinterpret_cast<WebKitFrame*>(frame)); }

struct CharsDeleter {
    void operator()(char* text) const { g_free(text); }
};

// What a frame's post function knows: the frame (asked for its facts at each post, held weakly
// so that its end is seen) and its page.
struct FrameBinding {
    explicit FrameBinding(WebKitFrame* frame, guint64 pageId) : pageId(pageId) { g_weak_ref_init(&this->frame, frame); }
    ~FrameBinding() { g_weak_ref_clear(&frame); }
    GWeakRef frame;
    guint64 pageId;
};

void releaseBinding(gpointer data) { delete static_cast<FrameBinding*>(data); }

// The page's promise, kept until the web view answers.
struct PendingReply {
    Owned<JSCValue> resolve;
    Owned<JSCValue> reject;
};

void settle(JSCValue* function, const char* text) {
    Owned<JSCValue> result(jsc_value_function_call(function, G_TYPE_STRING, text, G_TYPE_NONE));
}

void replied(GObject* page, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
    GError* error = nullptr;
    Owned<WebKitUserMessage> reply(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error));
    if (!reply) {
        settle(pending->reject.get(), error != nullptr ? error->message : "no reply");
        if (error != nullptr) g_error_free(error);
        return;
    }
    GVariant* parameters = webkit_user_message_get_parameters(reply.get());
    if (g_strcmp0(webkit_user_message_get_name(reply.get()), protocol::scriptReplyName) != 0 || parameters == nullptr ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::scriptReplyType))) {
        settle(pending->reject.get(), "an unreadable reply");
        return;
    }
    gboolean resolved = FALSE;
    const char* text = nullptr;
    g_variant_get(parameters, "(b&s)", &resolved, &text);
    settle(resolved ? pending->resolve.get() : pending->reject.get(), text);
}

// post(name, body, resolve, reject): resolve and reject are null for a handler without reply.
void post(const char* name, JSCValue* body, JSCValue* resolve, JSCValue* reject, gpointer data) {
    auto* binding = static_cast<FrameBinding*>(data);
    JSCContext* context = jsc_value_get_context(body);
    std::unique_ptr<char, CharsDeleter> json(jsc_value_to_json(body, 0));
    if (!json) {
        if (!jsc_value_is_undefined(body)) {
            jsc_context_clear_exception(context);
            jsc_context_throw_with_name(context, "DataCloneError", "The object can not be cloned.");
            return;
        }
        json.reset(g_strdup("null"));
    }
    const bool expectsReply = jsc_value_is_function(resolve) && jsc_value_is_function(reject);
    WebKitWebPage* page = webkit_web_process_extension_get_page(state().extension, binding->pageId);
    Owned<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame)));
    if (page == nullptr || !frame) {
        if (expectsReply) settle(reject, "the frame is gone");
        return;
    }
    const char* frameUrl = webkit_frame_get_uri(frame.get());
    WebKitUserMessage* message = webkit_user_message_new(
        protocol::scriptMessageName,
        g_variant_new(protocol::scriptMessageType, name != nullptr ? name : "", json.get(),
                      webkit_frame_is_main_frame(frame.get()), frameUrl != nullptr ? frameUrl : "", expectsReply));
    if (expectsReply) {
        auto* pending = new PendingReply{Owned<JSCValue>(JSC_VALUE(g_object_ref(resolve))),
                                         Owned<JSCValue>(JSC_VALUE(g_object_ref(reject)))};
        webkit_web_page_send_message_to_view(page, message, nullptr, replied, pending);
    } else {
        webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
    }
}

// Runs before any script of the frame's new document, so the builtins it keeps are the
// engine's own, whatever the page does to them later. The handlers can be neither replaced nor
// deleted.
constexpr const char* kInstall = R"JS((function (post, handlers) {
  'use strict';
  const namespace = window.webkit && window.webkit.messageHandlers;
  if (!namespace) return null;
  const P = Promise, E = Error, parse = JSON.parse, freeze = Object.freeze, define = Object.defineProperty;
  for (let i = 0; i < handlers.length; ++i) {
    const name = handlers[i][0];
    const handler = handlers[i][1]
      ? { postMessage(body) {
            return new P((resolve, reject) => post(name, body, (json) => resolve(parse(json)),
                                                   (message) => reject(new E(message))));
          } }
      : { postMessage(body) { post(name, body, null, null); } };
    define(namespace, name, { value: freeze(handler), enumerable: true, configurable: false, writable: false });
  }
  return [window.webkit, namespace];
}))JS";

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    const auto& handlers = state().handlers;
    if (handlers.empty()) return;
    Owned<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
    auto* binding = new FrameBinding(frame, webkit_web_page_get_id(page));
    Owned<JSCValue> postFunction(jsc_value_new_function(context.get(), nullptr, G_CALLBACK(post), binding,
                                                        releaseBinding, G_TYPE_NONE, 4, G_TYPE_STRING, JSC_TYPE_VALUE,
                                                        JSC_TYPE_VALUE, JSC_TYPE_VALUE));
    Owned<JSCValue> list(jsc_value_new_array(context.get(), G_TYPE_NONE));
    for (std::size_t i = 0; i < handlers.size(); ++i) {
        Owned<JSCValue> entry(jsc_value_new_array(context.get(), G_TYPE_STRING, handlers[i].name.c_str(),
                                                  G_TYPE_BOOLEAN, handlers[i].expectsReply, G_TYPE_NONE));
        jsc_value_object_set_property_at_index(list.get(), static_cast<guint>(i), entry.get());
    }
    Owned<JSCValue> install(jsc_context_evaluate(context.get(), kInstall, -1));
    Owned<JSCValue> result(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, postFunction.get(), JSC_TYPE_VALUE,
                                                   list.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context.get());
    if (!result || !jsc_value_is_array(result.get())) return;
    auto [document, isNew] = state().documents.try_emplace(frame);
    if (isNew) g_object_weak_ref(G_OBJECT(frame), frameGone, nullptr);
    document->second.webkit.reset(jsc_value_object_get_property_at_index(result.get(), 0));
    document->second.messageHandlers.reset(jsc_value_object_get_property_at_index(result.get(), 1));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, GVariant* data) {
    auto& current = state();
    current.extension = extension;
    if (data != nullptr && g_variant_is_of_type(data, G_VARIANT_TYPE(protocol::initializationType))) {
        GVariantIter iterator;
        g_variant_iter_init(&iterator, data);
        const char* name = nullptr;
        gboolean expectsReply = FALSE;
        while (g_variant_iter_next(&iterator, "(&sb)", &name, &expectsReply)) {
            current.handlers.push_back({name, expectsReply != FALSE});
        }
    }
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared),
                     nullptr);
}
