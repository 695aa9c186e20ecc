#pragma once
// One QApplication for a test program, made when the tests start (not when CTest lists them), and
// the interface clock in virtual time. The test registration runs Qt offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <functional>
#include <memory>

#include "platform/appkit/clock.h"
#include "platform/appkit/mainQueue.h"

namespace hxtest {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "hx_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        appkit::Clock::useVirtualTime();
    }
    void TearDown() override {
        appkit::MainQueue::reset();
        app_.reset();
    }

private:
    std::unique_ptr<QApplication> app_;
};

// Runs the event loop and the main queue until `done` or `ms` milliseconds have passed.
inline bool pumpUntil(const std::function<bool()>& done, int ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        appkit::MainQueue::drain();
        if (!done()) QThread::msleep(2);
    }
    return done();
}

// Like pumpUntil, and moves virtual time along with real time but never ahead of it, at most `step`
// seconds at a time: the application's time-outs then give a real peer (the helper process, the back
// end) at least as long to answer as they would outside a test, however slow a loaded machine makes
// it; and no two delayed steps further apart than `step` run before `done` is asked.
inline bool pumpWithRealTime(const std::function<bool()>& done, int ms = 30000, double step = 0.05) {
    QElapsedTimer real;
    real.start();
    qint64 followed = 0;
    return pumpUntil(
        [&] {
            qint64 now = real.elapsed();
            double lag = double(now - followed) / 1000;
            followed = now;
            appkit::MainQueue::advance(std::min(lag, step));
            return done();
        },
        ms);
}

inline ::testing::Environment* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace hxtest
