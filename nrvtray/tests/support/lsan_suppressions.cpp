// Fontconfig keeps the font patterns it has matched in caches it never
// frees; under the leak checker they would read as the program's own leaks
// at its exit. Only that library is let off: a leak whose allocation passes
// through none of its frames (ours, GTK's, GLib's) is still reported.
//
// LeakSanitizer reads this when it is linked in, and nothing calls it
// otherwise. It is compiled into each program that shows GTK under the leak
// checker (the bus tests, and the tray's test build that the whole-system
// tests spawn) rather than taken from a library: nothing refers to it, so a
// linker would never pull it out of an archive, and an environment variable
// would not reach a program the sandbox starts with an environment of its
// own.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
