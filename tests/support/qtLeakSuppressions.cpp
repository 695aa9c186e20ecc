// Compiled into every test program that runs Qt: font configuration and Qt's platform plugins keep
// one-time allocations for the life of the process.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libQt6Gui.so\n"
           "leak:libQt6Core.so\n"
           "leak:libQt6Widgets.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libqoffscreen.so\n"
           "leak:libfreetype.so\n";
}
