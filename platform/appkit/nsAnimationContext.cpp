#include "platform/appkit/nsAnimationContext.h"

#include <QPointer>
#include <algorithm>
#include <cmath>
#include <map>

#include "platform/appkit/clock.h"
#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsView.h"

namespace appkit {

namespace {
constexpr double kAnimationFrameInterval = 1.0 / 60;
std::vector<NSAnimationContext*> g_contexts;
// Views moving under a layout animation, with their current destination.
std::map<const NSView*, std::shared_ptr<NSRect>> g_layoutMoves;

double bezier(double a, double b, double t) {
    // One coordinate of the curve with end points 0 and 1.
    double u = 1 - t;
    return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
}

NSRect mix(NSRect from, NSRect to, double f) {
    auto lerp = [f](double a, double b) { return a + (b - a) * f; };
    return {{lerp(from.origin.x, to.origin.x), lerp(from.origin.y, to.origin.y)},
            {lerp(from.size.width, to.size.width), lerp(from.size.height, to.size.height)}};
}
}  // namespace

double CAMediaTimingFunction::valueAt(double time) const {
    double x = std::clamp(time, 0.0, 1.0);
    if (x == 0 || x == 1) return x;
    // The curve's parameter for this time, by bisection: x(t) rises monotonically for valid curves.
    double lo = 0, hi = 1, t = x;
    for (int i = 0; i < 60; ++i) {
        t = (lo + hi) / 2;
        double value = bezier(x1_, x2_, t);
        if (std::abs(value - x) < 1e-9) break;
        (value < x ? lo : hi) = t;
    }
    return bezier(y1_, y2_, t);
}

struct NSAnimationContext::Move {
    QPointer<NSView> view;
    NSRect from;
    NSRect to;
    // Layout moves: the destination, which later layout passes may change while the view moves.
    std::shared_ptr<NSRect> layoutTarget;
};

namespace {
struct RunningGroup : std::enable_shared_from_this<RunningGroup> {
    double start = 0;
    double duration = 0;
    CAMediaTimingFunction timing = CAMediaTimingFunction::linear();
    std::vector<NSAnimationContext::Move> moves;
    std::function<void()> completion;

    void step() {
        double elapsed = Clock::now() - start;
        // Within a microsecond counts as arrived, so that rounding never adds a step.
        bool done = elapsed >= duration - 1e-6;
        double f = done ? 1 : timing.valueAt(elapsed / duration);
        for (auto& move : moves) {
            if (!move.view) continue;
            if (move.layoutTarget) {
                // The layout owns these frames: set them without asking for another pass.
                NSRect to = *move.layoutTarget;
                move.view->applyFrame(done ? to : mix(move.from, to, f));
                if (done) {
                    auto it = g_layoutMoves.find(move.view.data());
                    if (it != g_layoutMoves.end() && it->second == move.layoutTarget) g_layoutMoves.erase(it);
                }
                continue;
            }
            move.view->setFrame(done ? move.to : mix(move.from, move.to, f));
        }
        if (done) {
            if (completion) completion();
            return;
        }
        double wait = std::min(kAnimationFrameInterval, duration - elapsed);
        MainQueue::after(wait, [self = shared_from_this()] { self->step(); });
    }
};
}  // namespace

NSAnimationContext* NSAnimationContext::currentContext() {
    return g_contexts.empty() ? nullptr : g_contexts.back();
}

void NSAnimationContext::runAnimationGroup(const std::function<void(NSAnimationContext&)>& changes,
                                           std::function<void()> completionHandler) {
    NSAnimationContext context;
    g_contexts.push_back(&context);
    if (changes) changes(context);
    g_contexts.pop_back();

    auto group = std::make_shared<RunningGroup>();
    group->start = Clock::now();
    group->duration = std::max(0.0, context.duration);
    if (context.timingFunction) group->timing = *context.timingFunction;
    group->moves = std::move(context.moves_);
    group->completion = std::move(completionHandler);
    // The first step comes from the queue, as the platform's completion never runs inside the group.
    MainQueue::async([group] { group->step(); });
}

bool NSAnimationContext::takeLayoutFrame(NSView* view, NSRect frame) {
    NSAnimationContext* context = currentContext();
    if (context && context->allowsImplicitAnimation && context->duration > 0) {
        NSRect from = view->frame();
        if (auto it = g_layoutMoves.find(view); it != g_layoutMoves.end()) {
            // Already moving: the new group takes it from where it is now.
            *it->second = from;
            g_layoutMoves.erase(it);
        }
        if (from == frame) return false;
        auto target = std::make_shared<NSRect>(frame);
        g_layoutMoves[view] = target;
        context->moves_.push_back({view, from, frame, target});
        return true;
    }
    auto it = g_layoutMoves.find(view);
    if (it == g_layoutMoves.end()) return false;
    *it->second = frame;
    return true;
}

void NSViewAnimator::setFrame(NSRect frame) {
    if (!view_) return;
    NSAnimationContext* context = NSAnimationContext::currentContext();
    if (!context || context->duration <= 0) {
        view_->setFrame(frame);
        return;
    }
    context->moves_.push_back({view_, view_->frame(), frame, nullptr});
}

}  // namespace appkit
