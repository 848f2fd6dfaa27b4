#include "History/NativeHistoryBridgeScript.h"

namespace vorli::NativeHistoryBridgeScript {

namespace {

// The method names in the order of the native dispatch table; each posts its name and all
// of its arguments. Sub-frames, a second injection and a page without the handler get
// nothing, and the object can be neither replaced nor changed by the page.
constexpr const char* kSource = R"JS((function () {
  'use strict';
  if (window !== window.top || window.VorLiIOS || !window.webkit?.messageHandlers?.vorliHistory) return;
  const bridge = { ready: Promise.resolve(true) };
  [
    'nativeHistoryStatus', 'historyAppendTurn', 'historySearch', 'historyProcessIncremental',
    'historyBuildContext', 'historyImportServerPage', 'historyMigrationManifest',
    'historyUpsertTaskSnapshot', 'historyDelete', 'historyMetadataSyncPayload',
    'historyApplyTombstones', 'nativeDeviceRegistration', 'signNativeRequest',
    'exportEncryptedBackup', 'restoreEncryptedBackup'
  ].forEach((method) => {
    bridge[method] = (...args) => window.webkit.messageHandlers.vorliHistory.postMessage({ method, args });
  });
  Object.defineProperty(window, 'VorLiIOS', { value: Object.freeze(bridge), configurable: false, writable: false });
})();
)JS";

}  // namespace

const std::string& source() {
    static const std::string text(kSource);
    return text;
}

}  // namespace vorli::NativeHistoryBridgeScript
