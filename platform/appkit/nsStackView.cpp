/*
 * Lays out its arranged subviews in a row or column by making layout constraints. The setters and
 * changes to the arranged views only set dirty_ and ask for layout. updateConstraints rebuilds
 * when dirty_ is set or when the visible arranged views differ from laidOut_, so hiding or showing
 * a view also rebuilds. rebuild deactivates and replaces every constraint the stack made: it
 * chains the views along the orientation and pins each across it.
 */
#include "platform/appkit/nsStackView.h"

#include <algorithm>

namespace appkit {

NSStackView::NSStackView(NSRect frame) : NSView(frame) {}

NSStackView::~NSStackView() {
    // Deactivates the constraints this stack activated so they do not stay active after it is
    // gone.
    NSLayoutConstraint::deactivateConstraints(constraints_);
}

void NSStackView::setOrientation(NSUserInterfaceLayoutOrientation orientation) {
    orientation_ = orientation;
    // Keeps a centre alignment on the new cross axis. A row with CenterY becomes a column with
    // CenterX, and the reverse holds too. Other alignments are kept as they are.
    if (orientation == NSUserInterfaceLayoutOrientation::Vertical && alignment_ == NSLayoutAttribute::CenterY)
        alignment_ = NSLayoutAttribute::CenterX;
    if (orientation == NSUserInterfaceLayoutOrientation::Horizontal &&
        alignment_ == NSLayoutAttribute::CenterX)
        alignment_ = NSLayoutAttribute::CenterY;
    dirty_ = true;
    setNeedsLayout();
}

void NSStackView::setAlignment(NSLayoutAttribute alignment) {
    alignment_ = alignment;
    dirty_ = true;
    setNeedsLayout();
}

void NSStackView::setSpacing(double spacing) {
    spacing_ = spacing;
    dirty_ = true;
    setNeedsLayout();
}

void NSStackView::setDistribution(NSStackViewDistribution distribution) {
    distribution_ = distribution;
    dirty_ = true;
    setNeedsLayout();
}

void NSStackView::setEdgeInsets(NSEdgeInsets insets) {
    edgeInsets_ = insets;
    dirty_ = true;
    setNeedsLayout();
}

void NSStackView::addArrangedSubview(NSView* view) {
    if (!view) return;
    // Removing the view first makes re-adding it move it to the end instead of listing it twice.
    removeArrangedSubview(view);
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    if (view->superview() != this) addSubview(view);
    arranged_.emplace_back(view);
    dirty_ = true;
    setNeedsLayout();
}

void NSStackView::removeArrangedSubview(NSView* view) {
    auto before = arranged_.size();
    std::erase_if(arranged_, [view](const QPointer<NSView>& v) { return v == view; });
    if (arranged_.size() != before) {
        dirty_ = true;
        setNeedsLayout();
    }
}

std::vector<NSView*> NSStackView::arrangedSubviews() const {
    std::vector<NSView*> views;
    // Skips entries whose view was deleted (the QPointer is then null) or has since moved to
    // another superview.
    for (auto& v : arranged_)
        if (v && v->superview() == this) views.push_back(v);
    return views;
}

void NSStackView::updateConstraints() {
    std::vector<NSView*> visible;
    for (NSView* v : arrangedSubviews())
        if (!v->isHiddenView()) visible.push_back(v);
    // Rebuilds only when a setting changed or the visible list differs. For example, it rebuilds
    // when an arranged view became hidden since the last pass.
    if (!dirty_ && visible == laidOut_) return;
    dirty_ = false;
    laidOut_ = std::move(visible);
    rebuild();
}

void NSStackView::rebuild() {
    NSLayoutConstraint::deactivateConstraints(constraints_);
    constraints_.clear();
    // Each constraint gets a priority, Required unless one is given. None is active until they are
    // all activated together at the end.
    auto add = [this](NSLayoutConstraint::Ptr c, NSLayoutPriority priority = NSLayoutPriorityRequired) {
        c->setPriority(priority);
        constraints_.push_back(std::move(c));
    };
    const bool row = orientation_ == NSUserInterfaceLayoutOrientation::Horizontal;
    const auto& in = edgeInsets_;
    NSView* previous = nullptr;
    for (NSView* v : laidOut_) {
        // Along the orientation: a chain from the leading edge to the trailing one.
        if (row)
            add(previous ? v->leadingAnchor().constraintEqualToAnchor(previous->trailingAnchor(), spacing_)
                         : v->leadingAnchor().constraintEqualToAnchor(leadingAnchor(), in.left));
        else
            add(previous ? v->topAnchor().constraintEqualToAnchor(previous->bottomAnchor(), spacing_)
                         : v->topAnchor().constraintEqualToAnchor(topAnchor(), in.top));
        // FillEqually ties each view's length to the previous one's, so all visible views come out
        // the same length along the orientation.
        if (distribution_ == NSStackViewDistribution::FillEqually && previous)
            add(row ? v->widthAnchor().constraintEqualToAnchor(previous->widthAnchor())
                    : v->heightAnchor().constraintEqualToAnchor(previous->heightAnchor()));

        // Across it: inside the stack, at the alignment, and the stack no larger than it must be.
        NSLayoutAnchor start = row ? v->topAnchor() : v->leadingAnchor();
        NSLayoutAnchor end = row ? v->bottomAnchor() : v->trailingAnchor();
        NSLayoutAnchor stackStart = row ? topAnchor() : leadingAnchor();
        NSLayoutAnchor stackEnd = row ? bottomAnchor() : trailingAnchor();
        double startInset = row ? in.top : in.left, endInset = row ? in.bottom : in.right;
        // These inequalities keep each view inside the insets on both sides whatever the
        // alignment. The equality below then pins it to one side or centres it.
        add(start.constraintGreaterThanOrEqualToAnchor(stackStart, startInset));
        add(end.constraintLessThanOrEqualToAnchor(stackEnd, -endInset));
        switch (alignment_) {
            case NSLayoutAttribute::Top:
            case NSLayoutAttribute::Leading:
            case NSLayoutAttribute::Left:
                add(start.constraintEqualToAnchor(stackStart, startInset));
                break;
            case NSLayoutAttribute::Bottom:
            case NSLayoutAttribute::Trailing:
            case NSLayoutAttribute::Right:
                add(end.constraintEqualToAnchor(stackEnd, -endInset));
                break;
            default:
                // The centre offset is half the difference of the insets. Top 10 and bottom 4 give
                // (10 - 4) / 2 = 3, which is the middle of the space between the insets.
                add(row ? v->centerYAnchor().constraintEqualToAnchor(centerYAnchor(),
                                                                     (in.top - in.bottom) / 2)
                        : v->centerXAnchor().constraintEqualToAnchor(centerXAnchor(),
                                                                     (in.left - in.right) / 2));
                break;
        }
        NSLayoutAnchor across = row ? v->heightAnchor() : v->widthAnchor();
        NSLayoutAnchor stackAcross = row ? heightAnchor() : widthAnchor();
        // The stack's cross size should equal the view's plus both insets, but only at the stack's
        // hugging priority. With views of different sizes, the required inequalities above win and
        // keep the stack at least as large as each view plus its insets.
        add(stackAcross.constraintEqualToAnchor(across, 1, startInset + endInset),
            contentHuggingPriority(row ? NSLayoutConstraintOrientation::Vertical
                                       : NSLayoutConstraintOrientation::Horizontal));
        previous = v;
    }
    // Tying the last view to the trailing or bottom edge closes the chain, so the views fill the
    // stack along its orientation. With no visible views, no chain is made.
    if (previous)
        add(row ? previous->trailingAnchor().constraintEqualToAnchor(trailingAnchor(), -in.right)
                : previous->bottomAnchor().constraintEqualToAnchor(bottomAnchor(), -in.bottom));
    NSLayoutConstraint::activateConstraints(constraints_);
}

}  // namespace appkit
