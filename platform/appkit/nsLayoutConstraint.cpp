/*
 * Keeps one process-wide list of active constraints and, on each layout pass, turns it into a
 * weighted linear problem for LayoutSolver. Constraints are checked when built (anchors go through
 * constraintWithItem). Activating, deactivating or editing an active constraint marks both of its
 * views for layout. layout gives every view under a root four variables: x and y measured from the
 * root, plus width and height. It pins views that translate their frames and adds weak stays,
 * intrinsic-size limits and the active constraints. It then writes the solved frames back relative
 * to each superview.
 */
#include "platform/appkit/nsLayoutConstraint.h"

#include "platform/appkit/nsAnimationContext.h"

#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "platform/appkit/layoutSolver.h"
#include "platform/appkit/nsView.h"

namespace appkit {
namespace {

// A function-local static, so the list exists on first use. It holds shared ownership, so an
// active constraint stays alive even after callers drop their pointers.
std::vector<NSLayoutConstraint::Ptr>& activeConstraints() {
    static std::vector<NSLayoutConstraint::Ptr> constraints;
    return constraints;
}

// Width, Height and NotAnAttribute all fall to Dimension through the default case.
enum class Axis { X, Y, Dimension };

Axis axisOf(NSLayoutAttribute a) {
    switch (a) {
        case NSLayoutAttribute::Left:
        case NSLayoutAttribute::Right:
        case NSLayoutAttribute::Leading:
        case NSLayoutAttribute::Trailing:
        case NSLayoutAttribute::CenterX:
            return Axis::X;
        case NSLayoutAttribute::Top:
        case NSLayoutAttribute::Bottom:
        case NSLayoutAttribute::CenterY:
            return Axis::Y;
        default:
            return Axis::Dimension;
    }
}

void markLayout(const NSLayoutConstraint& c) {
    if (c.firstItem()) c.firstItem()->setNeedsLayout();
    if (c.secondItem()) c.secondItem()->setNeedsLayout();
}

// Higher priorities dominate lower ones by orders of magnitude, as in a lexicographic solve.
double weightOf(NSLayoutPriority priority) {
    // Other priorities grow by a factor of 1000 per 250. For example, 250 gives 1000, 750 gives
    // 1e9, and 1 gives about 1.028. Anything below 1 is treated as 1.
    if (priority >= NSLayoutPriorityRequired) return LayoutSolver::kRequired;
    return std::pow(1000.0, std::max<double>(priority, 1) / 250.0);
}

// Weight of the stay that keeps an auto-layout view at its current frame. It is below the weight
// of priority 1 (about 1.028), so it only settles variables that nothing else decides.
constexpr double kStayWeight = 1e-3;

}  // namespace

NSLayoutConstraint::Ptr NSLayoutConstraint::constraintWithItem(NSView* view1, NSLayoutAttribute attr1,
                                                               NSLayoutRelation relation, NSView* view2,
                                                               NSLayoutAttribute attr2, double multiplier,
                                                               double constant) {
    // A first item is required. A position needs a second item, sizes relate only to sizes, and
    // positions relate only within one axis. For example, Left to Top throws, while Width equal to
    // a constant 50 passes.
    if (!view1 || attr1 == NSLayoutAttribute::NotAnAttribute)
        throw std::invalid_argument("a constraint needs a first item and attribute");
    // A second view without an attribute, or an attribute without a view, counts as no second
    // item. Both are then stored as absent, and layout treats the constraint as one against a
    // constant.
    bool secondUsed = view2 && attr2 != NSLayoutAttribute::NotAnAttribute;
    if (!secondUsed && axisOf(attr1) != Axis::Dimension)
        throw std::invalid_argument("a position cannot be constrained to a constant");
    if (secondUsed && (axisOf(attr1) == Axis::Dimension) != (axisOf(attr2) == Axis::Dimension))
        throw std::invalid_argument("a position and a size cannot be related");
    if (secondUsed && axisOf(attr1) != Axis::Dimension && axisOf(attr1) != axisOf(attr2))
        throw std::invalid_argument("anchors of different axes cannot be related");
    Ptr c(new NSLayoutConstraint);
    c->firstItem_ = view1;
    c->firstAttribute_ = attr1;
    c->relation_ = relation;
    c->secondItem_ = secondUsed ? view2 : nullptr;
    c->secondAttribute_ = secondUsed ? attr2 : NSLayoutAttribute::NotAnAttribute;
    c->multiplier_ = multiplier;
    c->constant_ = constant;
    return c;
}

void NSLayoutConstraint::activateConstraints(const std::vector<Ptr>& constraints) {
    for (const auto& c : constraints) AutoLayout::activate(c);
}

void NSLayoutConstraint::deactivateConstraints(const std::vector<Ptr>& constraints) {
    for (const auto& c : constraints) AutoLayout::deactivate(c);
}

void NSLayoutConstraint::setActive(bool active) {
    if (active)
        AutoLayout::activate(shared_from_this());
    else
        AutoLayout::deactivate(shared_from_this());
}

// An inactive constraint marks nothing here. Its new constant takes effect when activate marks its
// views.
void NSLayoutConstraint::setConstant(double constant) {
    constant_ = constant;
    if (active_) markLayout(*this);
}

void NSLayoutConstraint::setPriority(NSLayoutPriority priority) {
    // Kept within [1, Required]: 0 becomes 1 and 2000 becomes 1000.
    priority_ = std::clamp<NSLayoutPriority>(priority, 1, NSLayoutPriorityRequired);
    if (active_) markLayout(*this);
}

NSLayoutConstraint::Ptr NSLayoutAnchor::make(NSLayoutRelation relation, const NSLayoutAnchor* other,
                                             double multiplier, double constant) const {
    return NSLayoutConstraint::constraintWithItem(
        view_, attribute_, relation, other ? other->view_ : nullptr,
        other ? other->attribute_ : NSLayoutAttribute::NotAnAttribute, multiplier, constant);
}

using Ptr = NSLayoutConstraint::Ptr;
Ptr NSLayoutAnchor::constraintEqualToAnchor(const NSLayoutAnchor& o, double c) const {
    return make(NSLayoutRelation::Equal, &o, 1, c);
}
Ptr NSLayoutAnchor::constraintGreaterThanOrEqualToAnchor(const NSLayoutAnchor& o, double c) const {
    return make(NSLayoutRelation::GreaterThanOrEqual, &o, 1, c);
}
Ptr NSLayoutAnchor::constraintLessThanOrEqualToAnchor(const NSLayoutAnchor& o, double c) const {
    return make(NSLayoutRelation::LessThanOrEqual, &o, 1, c);
}
Ptr NSLayoutAnchor::constraintEqualToAnchor(const NSLayoutAnchor& o, double m, double c) const {
    // Position anchors take only the overloads without a multiplier, which use multiplier 1.
    if (axisOf(attribute_) != Axis::Dimension) throw std::invalid_argument("multipliers are for dimensions");
    return make(NSLayoutRelation::Equal, &o, m, c);
}
Ptr NSLayoutAnchor::constraintGreaterThanOrEqualToAnchor(const NSLayoutAnchor& o, double m, double c) const {
    if (axisOf(attribute_) != Axis::Dimension) throw std::invalid_argument("multipliers are for dimensions");
    return make(NSLayoutRelation::GreaterThanOrEqual, &o, m, c);
}
Ptr NSLayoutAnchor::constraintLessThanOrEqualToAnchor(const NSLayoutAnchor& o, double m, double c) const {
    if (axisOf(attribute_) != Axis::Dimension) throw std::invalid_argument("multipliers are for dimensions");
    return make(NSLayoutRelation::LessThanOrEqual, &o, m, c);
}
Ptr NSLayoutAnchor::constraintEqualToConstant(double c) const {
    // Without a second anchor the multiplier is never used. constraintWithItem accepts this only
    // for Width and Height anchors.
    return make(NSLayoutRelation::Equal, nullptr, 0, c);
}
Ptr NSLayoutAnchor::constraintGreaterThanOrEqualToConstant(double c) const {
    return make(NSLayoutRelation::GreaterThanOrEqual, nullptr, 0, c);
}
Ptr NSLayoutAnchor::constraintLessThanOrEqualToConstant(double c) const {
    return make(NSLayoutRelation::LessThanOrEqual, nullptr, 0, c);
}

void AutoLayout::activate(const NSLayoutConstraint::Ptr& c) {
    // Activating twice does nothing, so the list holds each constraint at most once.
    if (!c || c->active_) return;
    c->active_ = true;
    activeConstraints().push_back(c);
    markLayout(*c);
}

void AutoLayout::deactivate(const NSLayoutConstraint::Ptr& c) {
    if (!c || !c->active_) return;
    c->active_ = false;
    markLayout(*c);
    std::erase(activeConstraints(), c);
}

void AutoLayout::forget(NSView* view) {
    auto& all = activeConstraints();
    std::vector<NSLayoutConstraint::Ptr> dropped;
    // Collected first and erased afterwards, because erasing from the list while looping over it
    // would invalidate the loop.
    for (auto& c : all)
        if (c->firstItem_ == view || c->secondItem_ == view) dropped.push_back(c);
    for (auto& c : dropped) {
        c->active_ = false;
        std::erase(all, c);
        // The other item stays; it lays out anew without this one.
        NSView* other = c->firstItem_ == view ? c->secondItem_ : c->firstItem_;
        // The check other != view skips constraints whose two items are both this view.
        if (other && other != view) other->setNeedsLayout();
    }
}

// Matches the view as either item, in activation order.
std::vector<NSLayoutConstraint::Ptr> AutoLayout::constraintsOf(const NSView* view) {
    std::vector<NSLayoutConstraint::Ptr> found;
    for (auto& c : activeConstraints())
        if (c->firstItem_ == view || c->secondItem_ == view) found.push_back(c);
    return found;
}

namespace {

// The position is measured from the root, which is fixed at 0,0.
struct Vars {
    LayoutSolver::Variable x, y, w, h;
};

// Pre-order, so every superview comes before its subviews and the root is first.
void gather(NSView* view, std::vector<NSView*>& out) {
    out.push_back(view);
    for (NSView* sub : view->subviews()) gather(sub, out);
}

// Edges and centres are derived from origin and size, with every coefficient multiplied by scale.
// For example, CenterX with scale -2 gives -2·x - 1·w. Leading and Trailing act like Left and
// Right, and NotAnAttribute gives no terms.
std::vector<LayoutSolver::Term> attributeTerms(const Vars& v, NSLayoutAttribute a, double scale) {
    using A = NSLayoutAttribute;
    switch (a) {
        case A::Left:
        case A::Leading:
            return {{v.x, scale}};
        case A::Right:
        case A::Trailing:
            return {{v.x, scale}, {v.w, scale}};
        case A::Top:
            return {{v.y, scale}};
        case A::Bottom:
            return {{v.y, scale}, {v.h, scale}};
        case A::Width:
            return {{v.w, scale}};
        case A::Height:
            return {{v.h, scale}};
        case A::CenterX:
            return {{v.x, scale}, {v.w, scale / 2}};
        case A::CenterY:
            return {{v.y, scale}, {v.h, scale / 2}};
        default:
            return {};
    }
}

}  // namespace

void AutoLayout::layout(NSView* root) {
    std::vector<NSView*> views;
    gather(root, views);
    // updateConstraints runs before the constraints are collected, so constraints added or changed
    // there take part.
    for (NSView* v : views) v->updateConstraints();
    // What the views changed is part of this pass.
    root->needsLayout_ = false;
    std::map<const NSView*, Vars> vars;
    for (NSView* v : views) vars[v] = {};

    std::vector<NSLayoutConstraint::Ptr> constraints;
    // Only constraints whose views all lie under root are solved; the others are left for their
    // own trees.
    for (auto& c : activeConstraints())
        if (vars.count(c->firstItem_) && (!c->secondItem_ || vars.count(c->secondItem_)))
            constraints.push_back(c);
    bool anyAuto = std::any_of(views.begin(), views.end(), [](NSView* v) { return !v->translates_; });
    // With no constraints and every view translating its frame, frames stay as they are and only
    // each view's layout hook runs.
    if (constraints.empty() && !anyAuto) {
        for (NSView* v : views) v->layout();
        return;
    }

    LayoutSolver solver;
    for (auto& [view, v] : vars)
        v = {solver.newVariable(), solver.newVariable(), solver.newVariable(), solver.newVariable()};
    using R = LayoutSolver::Relation;
    constexpr double req = LayoutSolver::kRequired;
    for (NSView* view : views) {
        const Vars& v = vars[view];
        NSRect f = view->frame_;
        NSView* super = view == root ? nullptr : view->superview();
        // A view without a superview is placed at the origin, which makes every other position
        // measured from the root.
        if (!super) {
            solver.addConstraint({{v.x, 1}}, 0, R::Equal, req);
            solver.addConstraint({{v.y, 1}}, 0, R::Equal, req);
        }
        const Vars* s = super ? &vars[super] : nullptr;
        // x - superX - frameX = 0, and the same for y; sizes equal the frame's.
        auto place = [&](double strength) {
            if (s) {
                solver.addConstraint({{v.x, 1}, {s->x, -1}}, -f.origin.x, R::Equal, strength);
                solver.addConstraint({{v.y, 1}, {s->y, -1}}, -f.origin.y, R::Equal, strength);
            }
            solver.addConstraint({{v.w, 1}}, -f.size.width, R::Equal, strength);
            solver.addConstraint({{v.h, 1}}, -f.size.height, R::Equal, strength);
        };
        // Translating views and the root are held to their frames at required strength, so
        // constraints that touch them move only the other views.
        if (view->translates_ || !super) {
            place(req);
            continue;
        }
        // An auto-layout view keeps its frame only as a faint preference, so an underconstrained
        // view stays where it was.
        place(kStayWeight);
        NSSize intrinsic = view->intrinsicContentSize();
        const LayoutSolver::Variable dims[2] = {v.w, v.h};
        const double sizes[2] = {intrinsic.width, intrinsic.height};
        for (int o = 0; o < 2; ++o) {
            // Hugging limits growth above the intrinsic size and compression resistance limits
            // shrinking below it, with index 0 for width and 1 for height. For example, an
            // intrinsic width of 80 with hugging 250 adds w ≤ 80 at weight 1000.
            if (sizes[o] == NSViewNoIntrinsicMetric) continue;
            solver.addConstraint({{dims[o], 1}}, -sizes[o], R::LessOrEqual, weightOf(view->hugging_[o]));
            solver.addConstraint({{dims[o], 1}}, -sizes[o], R::GreaterOrEqual,
                                 weightOf(view->resistance_[o]));
        }
    }

    for (auto& c : constraints) {
        // first - multiplier * second - constant (relation) 0
        auto terms = attributeTerms(vars[c->firstItem_], c->firstAttribute_, 1);
        if (c->secondItem_) {
            // The second item's terms are multiplied by -multiplier. So width = 0.5·other + 10
            // becomes w - 0.5·w2 - 10 = 0.
            auto second = attributeTerms(vars[c->secondItem_], c->secondAttribute_, -c->multiplier_);
            terms.insert(terms.end(), second.begin(), second.end());
        }
        R relation =
            c->relation_ == NSLayoutRelation::Equal
                ? R::Equal
                : (c->relation_ == NSLayoutRelation::LessThanOrEqual ? R::LessOrEqual : R::GreaterOrEqual);
        // A rejected constraint only logs a warning; the remaining constraints are still added.
        if (!solver.addConstraint(terms, -c->constant_, relation, weightOf(c->priority_)))
            qWarning("Unable to simultaneously satisfy constraints: one required constraint is broken");
    }

    for (NSView* view : views) {
        if (view->translates_ || view == root) continue;
        const Vars& v = vars[view];
        // Frames are relative to the superview. A superview solved at x 20 and a view at x 50 give
        // frame.x 30.
        const Vars& s = vars[view->superview()];
        NSRect frame{{solver.value(v.x) - solver.value(s.x), solver.value(v.y) - solver.value(s.y)},
                     {solver.value(v.w), solver.value(v.h)}};
        // NSAnimationContext may take the frame and animate it; if it does not, the frame is
        // applied at once.
        if (!NSAnimationContext::takeLayoutFrame(view, frame)) view->applyFrame(frame);
    }
    // The hooks run only after every frame is set, and for all views, translating ones included.
    for (NSView* view : views) view->layout();
}

}  // namespace appkit
