// The app's executable: it holds none of the app's code. It opens the app library that sits
// beside it (found through its run path, $ORIGIN) and calls the library's entry point.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace {

using Entry = int (*)(int, char**);

// In the order they are tried.
constexpr const char* kEntryNames[] = {"__debug_main_executable_dylib_entry_point", "main"};

const char* programName(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "VORLIiOS";
    const char* slash = std::strrchr(argv[0], '/');
    return slash != nullptr ? slash + 1 : argv[0];
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = programName(argc, argv);
    void* library = ::dlopen(VORLI_APP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        std::fprintf(stderr, "%s: cannot load the app library %s: %s\n", program, VORLI_APP_LIBRARY,
                     reason != nullptr ? reason : "unknown error");
        return 1;
    }
    for (const char* name : kEntryNames) {
        ::dlerror();
        if (void* symbol = ::dlsym(library, name)) return reinterpret_cast<Entry>(symbol)(argc, argv);
    }
    std::fprintf(stderr, "%s: the app library %s has no entry point (neither %s nor %s)\n", program,
                 VORLI_APP_LIBRARY, kEntryNames[0], kEntryNames[1]);
    ::dlclose(library);
    return 1;
}
