#include "VORLIiOSApp.h"

// The two names under which the launcher looks for the app's entry, in this order. Both name
// one function; it takes the launcher's arguments and ignores them (the app reads its command
// line from the process).
extern "C" int __debug_main_executable_dylib_entry_point(int, char**) {
    vorli::VORLIiOSApp::main();
    return 0;
}

extern "C" int main(int, char**) __attribute__((alias("__debug_main_executable_dylib_entry_point")));
