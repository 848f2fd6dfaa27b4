/* Stand-ins for the app library, each exporting some of the entry names the launcher looks for.
   The exit status tells which one ran. */
#if defined(VORLI_PROBE_FIRST_NAME)
int __debug_main_executable_dylib_entry_point(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return 3;
}
#endif

#if defined(VORLI_PROBE_MAIN)
int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return 42;
}
#endif

/* Every variant exports something, so that the library itself always loads. */
int vorli_entry_probe(void) { return 0; }
