#pragma once

#include <string>
#include <vector>

namespace vorli {

struct NativeHistorySelfTestResult {
    bool passed = false;
    std::string title;
    std::vector<std::string> details;

    // "SELFTEST PASS" or "SELFTEST FAIL", the title, then every detail line, one per line.
    std::string accessibilityText() const;
};

// The end-to-end check of the encrypted history on this device, run from the sign-in
// form. It uses two throw-away accounts in the real history folders and keychain, and
// never fails: every outcome comes back as a result.
class NativeHistorySelfTest {
public:
    NativeHistorySelfTest() = delete;
    static NativeHistorySelfTestResult run();
};

}  // namespace vorli
