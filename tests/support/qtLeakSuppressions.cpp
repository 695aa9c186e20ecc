// Compiled into every test program that runs Qt, and into the application of test builds: font
// configuration and Qt's platform plugins (the X11 one and its D-Bus session under Xvfb too) keep
// one-time allocations for the life of the process.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libQt6Gui.so\n"
           "leak:libQt6Core.so\n"
           "leak:libQt6Widgets.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libqoffscreen.so\n"
           "leak:libfreetype.so\n"
           "leak:libqxcb.so\n"
           "leak:libQt6XcbQpa.so\n"
           "leak:libQt6DBus.so\n"
           "leak:libdbus-1.so\n";
}
