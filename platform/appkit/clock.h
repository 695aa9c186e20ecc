#pragma once
// The one clock of the user interface: timers, delayed main-queue blocks and layer animations read it.
// Tests switch it to virtual time and step it with MainQueue::advance.

namespace appkit {

class Clock {
public:
    // Seconds on a monotonic time line (the media time of animations).
    static double now();
    static bool isVirtual();
    // Virtual time stands still until MainQueue::advance moves it.
    static void useVirtualTime();
    static void useRealTime();

private:
    friend class MainQueue;
    static void setVirtualNow(double seconds);
};

}  // namespace appkit
