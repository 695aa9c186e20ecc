#pragma once
// One QApplication for a test program, made when the tests start (not when CTest lists them), and
// the interface clock in virtual time. The test registration runs Qt offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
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

inline ::testing::Environment* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace hxtest
