#pragma once
// Auto layout: anchors of views and the linear constraints made from them. Active constraints are
// solved together for the whole window when it lays out.

#include <memory>
#include <vector>

namespace appkit {

class NSView;

enum class NSLayoutAttribute {
    Left,
    Right,
    Top,
    Bottom,
    Leading,
    Trailing,
    Width,
    Height,
    CenterX,
    CenterY,
    NotAnAttribute
};
enum class NSLayoutRelation { LessThanOrEqual = -1, Equal = 0, GreaterThanOrEqual = 1 };
enum class NSLayoutConstraintOrientation { Horizontal, Vertical };

using NSLayoutPriority = float;
inline constexpr NSLayoutPriority NSLayoutPriorityRequired = 1000;
inline constexpr NSLayoutPriority NSLayoutPriorityDefaultHigh = 750;
inline constexpr NSLayoutPriority NSLayoutPriorityDefaultLow = 250;

class NSLayoutConstraint : public std::enable_shared_from_this<NSLayoutConstraint> {
public:
    using Ptr = std::shared_ptr<NSLayoutConstraint>;

    static Ptr constraintWithItem(NSView* view1, NSLayoutAttribute attr1, NSLayoutRelation relation,
                                  NSView* view2, NSLayoutAttribute attr2, double multiplier, double constant);
    static void activateConstraints(const std::vector<Ptr>& constraints);
    static void deactivateConstraints(const std::vector<Ptr>& constraints);

    bool isActive() const { return active_; }
    void setActive(bool active);
    double constant() const { return constant_; }
    void setConstant(double constant);
    NSLayoutPriority priority() const { return priority_; }
    void setPriority(NSLayoutPriority priority);

    NSView* firstItem() const { return firstItem_; }
    NSLayoutAttribute firstAttribute() const { return firstAttribute_; }
    NSLayoutRelation relation() const { return relation_; }
    NSView* secondItem() const { return secondItem_; }
    NSLayoutAttribute secondAttribute() const { return secondAttribute_; }
    double multiplier() const { return multiplier_; }

private:
    friend class AutoLayout;
    NSLayoutConstraint() = default;
    NSView* firstItem_ = nullptr;
    NSLayoutAttribute firstAttribute_ = NSLayoutAttribute::NotAnAttribute;
    NSLayoutRelation relation_ = NSLayoutRelation::Equal;
    NSView* secondItem_ = nullptr;
    NSLayoutAttribute secondAttribute_ = NSLayoutAttribute::NotAnAttribute;
    double multiplier_ = 1;
    double constant_ = 0;
    NSLayoutPriority priority_ = NSLayoutPriorityRequired;
    bool active_ = false;
};

// One attribute of one view, from which constraints are made. Anchors of different axes do not mix.
class NSLayoutAnchor {
public:
    using Ptr = NSLayoutConstraint::Ptr;
    NSLayoutAnchor(NSView* view, NSLayoutAttribute attribute) : view_(view), attribute_(attribute) {}

    Ptr constraintEqualToAnchor(const NSLayoutAnchor& other, double constant = 0) const;
    Ptr constraintGreaterThanOrEqualToAnchor(const NSLayoutAnchor& other, double constant = 0) const;
    Ptr constraintLessThanOrEqualToAnchor(const NSLayoutAnchor& other, double constant = 0) const;
    // Dimensions only.
    Ptr constraintEqualToAnchor(const NSLayoutAnchor& other, double multiplier, double constant) const;
    Ptr constraintGreaterThanOrEqualToAnchor(const NSLayoutAnchor& other, double multiplier,
                                             double constant) const;
    Ptr constraintLessThanOrEqualToAnchor(const NSLayoutAnchor& other, double multiplier,
                                          double constant) const;
    Ptr constraintEqualToConstant(double constant) const;
    Ptr constraintGreaterThanOrEqualToConstant(double constant) const;
    Ptr constraintLessThanOrEqualToConstant(double constant) const;

    NSView* view() const { return view_; }
    NSLayoutAttribute attribute() const { return attribute_; }

private:
    Ptr make(NSLayoutRelation relation, const NSLayoutAnchor* other, double multiplier,
             double constant) const;
    NSView* view_;
    NSLayoutAttribute attribute_;
};

// The registry of active constraints and the layout pass.
class AutoLayout {
public:
    static void activate(const NSLayoutConstraint::Ptr& constraint);
    static void deactivate(const NSLayoutConstraint::Ptr& constraint);
    // Solves the constraints of every view under `root` and sets the frames of the views that do not
    // translate their frames into constraints.
    static void layout(NSView* root);
    // A view going away takes its constraints with it.
    static void forget(NSView* view);
    static std::vector<NSLayoutConstraint::Ptr> constraintsOf(const NSView* view);
};

}  // namespace appkit
