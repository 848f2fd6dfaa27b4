/*
 * Checks where the web view module is looked for and how its backend behaves when the module can't
 * be used. Paths are derived from the directory of the app library. For the failure cases, a
 * WebKitModuleBackend is pointed at unusable files, and each use must throw WebViewUnavailable
 * with a message that names the cause.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/WebView/WebViewModule.h"

namespace vorli::test {
namespace {

using namespace platform::webview;

TEST(WebViewModuleTest, TheModuleAndTheExtensionsAreLookedForBesideTheAppLibrary) {
    const auto library = std::filesystem::absolute(VORLI_TEST_APP_LIBRARY);
    EXPECT_EQ(appLibraryDirectory(), library.parent_path());
    EXPECT_EQ(webKitModuleFile(), library.parent_path() / "VORLIiOS.webkit.so");
    EXPECT_TRUE(std::filesystem::exists(webKitModuleFile())) << "the build makes the module beside the library";
    EXPECT_EQ(webProcessExtensionDirectory(), library.parent_path() / "web-process-extensions");
}

// A module that cannot serve makes every use fail with the reason, and never crashes: a
// preparation passes quietly (the web view's own use reports it), letting go does nothing.
TEST(WebViewModuleTest, AModuleThatCannotBeOpenedOrHasNoEntryFailsEveryUseWithItsReason) {
    // The process id keeps test runs that overlap from sharing a directory.
    const auto scratch = std::filesystem::temp_directory_path() / ("vorli-module-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const auto notALibrary = scratch / "VORLIiOS.webkit.so";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // anything tries to load it.
    std::ofstream(notALibrary) << "not a library\n";
    struct Row {
        const char* name;
        std::filesystem::path module;
        std::string reason;
    };
    // Each row fails at a later stage: no file, a file that is no library, and a library that
    // lacks the entry point. The reason is only a part of the message to find, so further detail
    // may surround it.
    const Row rows[] = {
        {"missing", scratch / "missing.so", "cannot load the web view module " + (scratch / "missing.so").string()},
        {"no library", notALibrary, "cannot load the web view module " + notALibrary.string()},
        {"no entry", VORLI_TEST_PROBE_NONE, "has no entry point vorli_webkit_module_make_backend"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WebKitModuleBackend backend({}, row.module);
        EXPECT_NO_THROW(backend.prepare({{"vorliSession", ContentWorld::page, false}}));
        EXPECT_NO_THROW(backend.releasePrepared());
        // The second attempt shows that a failed load is reported again with the same reason, not
        // just the first time.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                backend.makeNonPersistentDataStore();
                ADD_FAILURE() << "a store from a module that cannot serve";
            } catch (const WebViewUnavailable& error) {
                EXPECT_NE(std::string(error.what()).find(row.reason), std::string::npos) << error.what();
            }
        }
        EXPECT_THROW(backend.makeWebView({}), WebViewUnavailable);
        EXPECT_FALSE(backend.isLoaded());
    }
    std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace vorli::test
