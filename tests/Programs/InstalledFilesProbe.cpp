// Asks the app library that the loader found where it looks for what it loads at run time, with
// the app's own lookups, and what it finds there. Run with an installed app's folder first on
// LD_LIBRARY_PATH, the library is the installed one. Prints one fact per line:
//   library <the app library's file>
//   webkit-with-library <"loaded" | "not loaded">   (WebKitGTK, before the web view module is opened)
//   module <the web view module's file>
//   module-state <"entry" | "no entry" | "cannot load: <reason>">
//   info-version <CFBundleShortVersionString of the Info dictionary it read, or "-">
//   extensions <the web process extensions' folder>
//   extension <file> <"entry" | "no entry" | "cannot load: <reason>">   (one per file in it)
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "Platform/Bundle/Bundle.h"
#include "Platform/WebView/WebViewModule.h"

namespace {

namespace fs = std::filesystem;

// The symbol WebKitGTK calls in each module of the extensions' folder.
constexpr const char* kExtensionEntry = "webkit_web_process_extension_initialize_with_user_data";
constexpr const char* kWebKitLibrary = "libwebkitgtk-6.0.so.4";

bool isLoaded(const char* library) {
    void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
}

std::string loadedLibraryFile() {
    void* library = ::dlopen("VORLIiOS.debug.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return "-";
    link_map* map = nullptr;
    std::string file = ::dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr ? map->l_name : "-";
    ::dlclose(library);
    return file;
}

// Kept open with `keepOpen`, as the app keeps the web view module: WebKitGTK's libraries start
// threads as they load, which must not outlive their code.
std::string moduleState(const fs::path& module, const char* entry, bool keepOpen = false) {
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        return std::string("cannot load: ") + (reason != nullptr ? reason : "unknown");
    }
    const bool hasEntry = ::dlsym(handle, entry) != nullptr;
    if (!keepOpen) ::dlclose(handle);
    return hasEntry ? "entry" : "no entry";
}

}  // namespace

int main() {
    std::printf("library %s\n", loadedLibraryFile().c_str());
    // The probe links only the app library, as the launcher opens only it.
    std::printf("webkit-with-library %s\n", isLoaded(kWebKitLibrary) ? "loaded" : "not loaded");
    const fs::path module = vorli::platform::webview::webKitModuleFile();
    std::printf("module %s\n", module.c_str());
    std::printf("module-state %s\n", moduleState(module, vorli::platform::webview::webKitModuleEntryName, true).c_str());
    std::printf("info-version %s\n",
                vorli::platform::bundle::infoString("CFBundleShortVersionString").value_or("-").c_str());
    const fs::path extensions = vorli::platform::webview::webProcessExtensionDirectory();
    std::printf("extensions %s\n", extensions.c_str());
    std::error_code error;
    std::set<fs::path> files;
    for (const auto& entry : fs::directory_iterator(extensions, error)) files.insert(entry.path());
    for (const auto& file : files) std::printf("extension %s %s\n", file.filename().c_str(), moduleState(file, kExtensionEntry).c_str());
    return 0;
}
