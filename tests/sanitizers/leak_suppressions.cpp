// Linked into every executable of a build with LeakSanitizer, so programs
// the tests start with an environment of their own still know these.
// Entries name libraries we do not own; a leak in corvane fails the run.
// LeakSanitizer looks both up by name at start-up.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_options();

extern "C" const char* __lsan_default_suppressions() {
    return
        // D-Bus connections of the Qt tray live for the whole process.
        "leak:libdbus-1.so\n";
}

// A suppressed leak stays quiet: the report of suppressions used would
// otherwise land on the standard error the tests compare.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
