#pragma once

#include <glib.h>

#include "Platform/WebView/WebViewTypes.h"

namespace vorli::platform::webview {

// A load failure of WebKitGTK (its own, libsoup's or GIO's errors) in the platform's codes.
WebViewError webViewError(const GError* error);

}  // namespace vorli::platform::webview
