#pragma once

#include <string>

namespace vorli {

// The page half of the history bridge, injected at document start into the portal's main
// frame. It defines the frozen `window.VorLiIOS`, whose methods post {method, args} to the
// "vorliHistory" message handler and return the handler's reply promise.
namespace NativeHistoryBridgeScript {

// The script text, built once on first use.
const std::string& source();

}  // namespace NativeHistoryBridgeScript

}  // namespace vorli
