/*
 * Keeps pending blocks in one process-wide map keyed by due time and submission id, under a mutex.
 * enqueue inserts a block and arms a Qt single-shot timer on the application's loop for the
 * earliest due time; runDue pops and runs each due block without holding the lock, then arms for
 * the next. armedFor records the earliest pending timer so later submissions do not post more.
 * Clock switches between a real timer and a virtual time moved by advance, and in virtual time
 * timers are armed only for blocks already due.
 */
#include "platform/appkit/mainQueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "platform/appkit/clock.h"

namespace appkit {
namespace {

struct Queue {
    std::mutex mutex;
    // Ordered by due time, then by the order of submission.
    std::map<std::pair<double, std::uint64_t>, MainQueue::Block> blocks;
    std::uint64_t nextId = 1;
    // Infinity means no timer pending; rearm resets it when a timer fires.
    double armedFor = std::numeric_limits<double>::infinity();
};

// Never destroyed: objects with static storage cancel their blocks in their destructors, which may
// run after this queue's would have.
Queue& queue() {
    static Queue& q = *new Queue;
    return q;
}

std::atomic<bool> virtualTime{false};
std::atomic<double> virtualNow{0};  // moved on the main thread only

double realNow() {
    // Started on first call, so real time counts seconds from first use.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(timer.nsecsElapsed()) / 1e9;
}

void runDue();

// Wakes the event loop for the earliest block; in virtual time only blocks already due wake it.
void arm(double due) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    double now = Clock::now();
    // Future blocks in virtual time run only through advance.
    if (virtualTime && due > now) return;
    {
        auto& q = queue();
        std::lock_guard lock(q.mutex);
        // A timer at this time or earlier is pending and will rearm after it runs.
        if (due >= q.armedFor) return;
        q.armedFor = due;
    }
    // Rounded up so the timer never fires early: 1.2 ms left gives 2 ms.
    int ms = due <= now ? 0 : int(std::ceil((due - now) * 1000));
    // Posted to the application's thread, so the single-shot starts on the main loop even when
    // enqueue runs on another thread.
    QMetaObject::invokeMethod(
        app, [ms, app] { QTimer::singleShot(ms, app, runDue); }, Qt::QueuedConnection);
}

// Hands out one block at a time so it runs unlocked: blocks may enqueue or cancel, which take the
// mutex.
bool popDue(double limit, MainQueue::Block& block, double& due) {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    if (q.blocks.empty() || q.blocks.begin()->first.first > limit) return false;
    auto it = q.blocks.begin();
    due = it->first.first;
    block = std::move(it->second);
    q.blocks.erase(it);
    return true;
}

void rearm() {
    double earliest;
    {
        auto& q = queue();
        std::lock_guard lock(q.mutex);
        q.armedFor = std::numeric_limits<double>::infinity();
        if (q.blocks.empty()) return;
        earliest = q.blocks.begin()->first.first;
    }
    arm(earliest);
}

void runDue() {
    MainQueue::Block block;
    double due;
    while (popDue(Clock::now(), block, due)) block();
    rearm();
}

std::uint64_t enqueue(double due, MainQueue::Block block) {
    std::uint64_t id;
    {
        auto& q = queue();
        std::lock_guard lock(q.mutex);
        id = q.nextId++;
        q.blocks.emplace(std::make_pair(due, id), std::move(block));
    }
    arm(due);
    return id;
}

}  // namespace

double Clock::now() {
    return virtualTime ? virtualNow.load() : realNow();
}
bool Clock::isVirtual() {
    return virtualTime;
}

void Clock::useVirtualTime() {
    if (virtualTime) return;
    // Starts at the current real time so the clock does not jump.
    virtualNow = realNow();
    virtualTime = true;
}

void Clock::useRealTime() {
    if (!virtualTime) return;
    virtualTime = false;
    // Future blocks got no timer while virtual; arm one now.
    rearm();
}

void Clock::setVirtualNow(double seconds) {
    virtualNow = seconds;
}

void MainQueue::async(Block block) {
    enqueue(Clock::now(), std::move(block));
}

std::uint64_t MainQueue::after(double seconds, Block block) {
    return enqueue(Clock::now() + std::max(0.0, seconds), std::move(block));
}

void MainQueue::cancel(std::uint64_t id) {
    Block dropped;  // destroyed outside the lock: it may own what calls back in
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    for (auto it = q.blocks.begin(); it != q.blocks.end(); ++it) {
        if (it->first.second == id) {
            dropped = std::move(it->second);
            q.blocks.erase(it);
            // Ids are unique, so the first match is the only one.
            return;
        }
    }
}

void MainQueue::drain() {
    runDue();
}

void MainQueue::advance(double seconds) {
    if (!virtualTime) return;
    double target = virtualNow + std::max(0.0, seconds);
    Block block;
    double due;
    while (popDue(target, block, due)) {
        // Each block sees the clock at its own due time, and the clock never moves back for a
        // block already overdue.
        if (due > virtualNow) Clock::setVirtualNow(due);
        block();
    }
    Clock::setVirtualNow(target);
    rearm();
}

void MainQueue::reset() {
    // The swapped blocks are destroyed after the lock is released.
    decltype(Queue::blocks) dropped;
    auto& q = queue();
    {
        std::lock_guard lock(q.mutex);
        dropped.swap(q.blocks);
        q.armedFor = std::numeric_limits<double>::infinity();
    }
}

}  // namespace appkit
