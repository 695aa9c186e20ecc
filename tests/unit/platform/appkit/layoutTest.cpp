/*
 * Tests the constraint solver directly and then the anchor-based Auto Layout built on it. Solver
 * constraints are a sum of coefficient times variable plus a constant, compared with zero, with a
 * strength that is either kRequired or a numeric weight. A required add that cannot hold is
 * refused and must leave every value as it was. The AutoLayout tests wire views with anchors,
 * activate constraints, call layoutSubtreeIfNeeded on the root and compare the resulting frames in
 * superview coordinates. Priorities and intrinsic sizes decide which wishes win when not all of
 * them can hold.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/appkit/layoutSolver.h"
#include "platform/appkit/nsView.h"
#include "tests/support/qtEnvironment.h"

namespace appkit {
namespace {

using R = LayoutSolver::Relation;

// Compares each frame component within 1e-6, since solved values such as 375 * 0.57 carry
// floating-point error.
void expectFrame(const NSView* view, NSRect expected) {
    NSRect f = view->frame();
    EXPECT_NEAR(f.origin.x, expected.origin.x, 1e-6);
    EXPECT_NEAR(f.origin.y, expected.origin.y, 1e-6);
    EXPECT_NEAR(f.size.width, expected.size.width, 1e-6);
    EXPECT_NEAR(f.size.height, expected.size.height, 1e-6);
}

// With autoresizing translation off, views built here are placed only by the constraints each test
// adds.
NSView* autoView(NSView* parent) {
    auto* v = new NSView;
    v->setTranslatesAutoresizingMaskIntoConstraints(false);
    parent->addSubview(v);
    return v;
}

class FixedSizeView : public NSView {
public:
    // Autoresizing translation is off, so only constraints and the intrinsic size place this view.
    explicit FixedSizeView(NSSize size) : size_(size) { setTranslatesAutoresizingMaskIntoConstraints(false); }
    NSSize intrinsicContentSize() const override { return size_; }

private:
    NSSize size_;
};

TEST(LayoutSolverTest, WeightedConstraintsYieldToRequiredOnesAndStrongerWeights) {
    LayoutSolver solver;
    auto x = solver.newVariable();
    ASSERT_TRUE(solver.addConstraint({{x, 1}}, -100, R::LessOrEqual, LayoutSolver::kRequired));  // x <= 100
    ASSERT_TRUE(solver.addConstraint({{x, 1}}, -150, R::Equal, 10));  // x = 150 weak
    // The weak wish for 150 cannot pass the required bound, so x stops at 100.
    EXPECT_NEAR(solver.value(x), 100, 1e-9);
    ASSERT_TRUE(solver.addConstraint({{x, 1}}, -20, R::Equal, 1000));  // x = 20, stronger
    // Weight 1000 outranks weight 10, so x leaves the bound for 20, which the bound allows.
    EXPECT_NEAR(solver.value(x), 20, 1e-9);
}

TEST(LayoutSolverTest, ConflictingRequiredConstraintIsRefusedAndChangesNothing) {
    LayoutSolver solver;
    auto x = solver.newVariable(), y = solver.newVariable();
    // With x = y + 10 and y = 5 both required, x is fixed at 15, and both later adds contradict
    // that.
    ASSERT_TRUE(
        solver.addConstraint({{x, 1}, {y, -1}}, -10, R::Equal, LayoutSolver::kRequired));  // x = y + 10
    ASSERT_TRUE(solver.addConstraint({{y, 1}}, -5, R::Equal, LayoutSolver::kRequired));
    EXPECT_FALSE(solver.addConstraint({{x, 1}}, -3, R::Equal, LayoutSolver::kRequired));
    EXPECT_FALSE(solver.addConstraint({{x, 1}}, -20, R::GreaterOrEqual, LayoutSolver::kRequired));
    // The refused adds leave the earlier solution exactly as it was.
    EXPECT_NEAR(solver.value(x), 15, 1e-9);
    EXPECT_NEAR(solver.value(y), 5, 1e-9);
}

// A refused add may have pivoted the table before it failed; what follows must not see a trace of it.
TEST(LayoutSolverTest, RefusedRequiredConstraintsLeaveNoTraceForLaterConstraints) {
    // Builds the same system in each solver: x - y >= 10, y >= 5 and x <= 100 required, plus
    // weight-1 wishes x = 40 and y = 0. y settles at its bound 5 and x at 40.
    auto build = [](LayoutSolver& solver) {
        auto x = solver.newVariable(), y = solver.newVariable();
        EXPECT_TRUE(solver.addConstraint({{x, 1}, {y, -1}}, -10, R::GreaterOrEqual, LayoutSolver::kRequired));
        EXPECT_TRUE(solver.addConstraint({{y, 1}}, -5, R::GreaterOrEqual, LayoutSolver::kRequired));
        EXPECT_TRUE(solver.addConstraint({{x, 1}}, -100, R::LessOrEqual, LayoutSolver::kRequired));
        EXPECT_TRUE(solver.addConstraint({{x, 1}}, -40, R::Equal, 1));
        EXPECT_TRUE(solver.addConstraint({{y, 1}}, 0, R::Equal, 1));
        return std::pair{x, y};
    };
    LayoutSolver clean, refused;
    auto [x, y] = build(clean);
    // Both solvers start identical, and only refused then receives the four contradicting required
    // adds.
    build(refused);
    struct Refusal {
        std::vector<LayoutSolver::Term> terms;
        double constant;
        R relation;
    };
    const Refusal refusals[] = {
        {{{y, 1}}, -2, R::LessOrEqual},                  // y <= 2 against y >= 5
        {{{x, 1}, {y, -1}}, -5, R::LessOrEqual},         // x - y <= 5 against x - y >= 10
        {{{x, 1}}, -150, R::GreaterOrEqual},             // x >= 150 against x <= 100
        {{{x, 1}, {y, 1}}, 100, R::Equal},               // x + y = -100 against both lower bounds
    };
    // Each refusal contradicts a constraint from build, so every add must return false.
    for (const auto& r : refusals)
        EXPECT_FALSE(refused.addConstraint(r.terms, r.constant, r.relation, LayoutSolver::kRequired));

    // The same later constraints, weighted and required, must give bit-identical values.
    for (auto* solver : {&clean, &refused}) {
        EXPECT_TRUE(solver->addConstraint({{y, 1}}, -30, R::Equal, 100));
        EXPECT_TRUE(solver->addConstraint({{x, 1}, {y, -1}}, -12, R::LessOrEqual, 10));
        EXPECT_TRUE(solver->addConstraint({{x, 1}}, -95, R::LessOrEqual, LayoutSolver::kRequired));
    }
    // The check uses exact equality rather than EXPECT_NEAR, so a leftover effect of the refused
    // adds would show even if it only changed rounding.
    EXPECT_EQ(refused.value(x), clean.value(x));
    EXPECT_EQ(refused.value(y), clean.value(y));
    // y = 30 at weight 100 can hold since y >= 5. x then needs x >= 40 from x - y >= 10, and x <=
    // 42 and x <= 95 both allow the weight-1 wish x = 40.
    EXPECT_NEAR(clean.value(y), 30, 1e-9);
    EXPECT_NEAR(clean.value(x), 40, 1e-9);
}

TEST(AutoLayoutTest, TreeWithCentreOffsetsMultipliersAndAnUpperBound) {
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 375, 812));
    NSView* card = autoView(root.get());
    NSView* top = autoView(card);
    NSView* bottom = autoView(card);
    NSLayoutConstraint::activateConstraints({
        card->centerXAnchor().constraintEqualToAnchor(root->centerXAnchor(), 10),
        card->centerYAnchor().constraintEqualToAnchor(root->centerYAnchor(), -20),
        card->widthAnchor().constraintEqualToAnchor(root->widthAnchor(), 0.57, 0),
        card->heightAnchor().constraintEqualToAnchor(root->heightAnchor(), 0.55, 0),
        top->leadingAnchor().constraintEqualToAnchor(card->leadingAnchor(), 12),
        top->topAnchor().constraintEqualToAnchor(card->topAnchor(), 8),
        top->widthAnchor().constraintLessThanOrEqualToConstant(150),
        top->heightAnchor().constraintEqualToConstant(40),
        bottom->centerXAnchor().constraintEqualToAnchor(card->centerXAnchor()),
        bottom->bottomAnchor().constraintEqualToAnchor(card->bottomAnchor(), -16),
        bottom->widthAnchor().constraintLessThanOrEqualToAnchor(card->widthAnchor(), 0.5, 0),
        bottom->heightAnchor().constraintEqualToAnchor(top->heightAnchor()),
    });
    // Wishes below the required bounds: as wide as the card, and 300 wide.
    auto wide = top->widthAnchor().constraintEqualToAnchor(card->widthAnchor());
    wide->setPriority(750);
    auto wider = bottom->widthAnchor().constraintEqualToConstant(300);
    wider->setPriority(500);
    NSLayoutConstraint::activateConstraints({wide, wider});
    root->layoutSubtreeIfNeeded();

    // Card is 213.75 by 446.6, centred 10 right of 187.5 and 20 above 406. Its origin is therefore
    // 197.5 - 106.875 = 90.625 across and 386 - 223.3 = 162.7 down.
    const double cardW = 375 * 0.57, cardH = 812 * 0.55;
    expectFrame(card, NSMakeRect(187.5 + 10 - cardW / 2, 406 - 20 - cardH / 2, cardW, cardH));
    // Top wants the card's 213.75 width at 750, but the required bound caps it at 150; its offsets
    // are relative to the card.
    expectFrame(top, NSMakeRect(12, 8, 150, 40));
    // Bottom wants 300 at 500 but is capped at half the card, 106.875. Centring puts its x at
    // 106.875 - 53.4375, and its height copies top's 40, so y = 446.6 - 16 - 40.
    expectFrame(bottom, NSMakeRect(cardW / 2 - cardW / 4, cardH - 16 - 40, cardW / 2, 40));

    // A deactivated constraint stops counting; a changed constant counts in the next pass.
    NSLayoutConstraint::deactivateConstraints({wider});
    // The required width of 50 takes the place of the deactivated 300 wish, so bottom centres at
    // cardW / 2 - 25.
    auto narrow = bottom->widthAnchor().constraintEqualToConstant(50);
    narrow->setActive(true);
    root->layoutSubtreeIfNeeded();
    expectFrame(bottom, NSMakeRect(cardW / 2 - 25, cardH - 56, 50, 40));
    EXPECT_FALSE(wider->isActive());
    // A new constant on an active constraint applies at the next layout pass: a width of 60
    // centres at cardW / 2 - 30.
    narrow->setConstant(60);
    root->layoutSubtreeIfNeeded();
    expectFrame(bottom, NSMakeRect(cardW / 2 - 30, cardH - 56, 60, 40));
}

TEST(AutoLayoutTest, IntrinsicSizeHugsAndResistsByPriority) {
    struct Case {
        const char* name;
        double containerWidth;
        NSLayoutPriority stretch;  // trailing pinned to the container's at this priority (0: not at all)
        double expectedWidth;
    };
    // The trailing bound sits at container - 10, so 190 for a width of 200 and 50 for 60. A 200
    // stretch losing and a 300 stretch winning puts hugging between those priorities.
    const Case cases[] = {
        {"fits: keeps its size", 200, 0, 80},
        {"too narrow: the required bound compresses it", 60, 0, 50},
        {"stretch weaker than hugging", 200, 200, 80},
        {"stretch stronger than hugging", 200, 300, 190},
    };
    for (const auto& c : cases) {
        // Each case builds a fresh tree, so no constraint carries over from the one before.
        SCOPED_TRACE(c.name);
        auto root = std::make_unique<NSView>(NSMakeRect(0, 0, c.containerWidth, 100));
        auto* label = new FixedSizeView({80, 20});
        root->addSubview(label);
        NSLayoutConstraint::activateConstraints({
            label->leadingAnchor().constraintEqualToAnchor(root->leadingAnchor()),
            label->topAnchor().constraintEqualToAnchor(root->topAnchor()),
            label->trailingAnchor().constraintLessThanOrEqualToAnchor(root->trailingAnchor(), -10),
        });
        // A stretch asks the trailing edge to sit exactly on the bound; without one, nothing pulls
        // the label past its intrinsic 80.
        if (c.stretch > 0) {
            auto stretch = label->trailingAnchor().constraintEqualToAnchor(root->trailingAnchor(), -10);
            stretch->setPriority(c.stretch);
            NSLayoutConstraint::activateConstraints({stretch});
        }
        root->layoutSubtreeIfNeeded();
        EXPECT_NEAR(label->frame().size.width, c.expectedWidth, 1e-6);
        // Height is never contested, so it stays at the intrinsic 20.
        EXPECT_NEAR(label->frame().size.height, 20, 1e-6);
    }
}

TEST(AutoLayoutTest, FramesFollowTheWindowAndConstraintsGoWithTheirViews) {
    auto root = std::make_unique<NSView>(NSMakeRect(0, 0, 100, 50));
    NSView* bar = autoView(root.get());
    NSLayoutConstraint::activateConstraints({
        bar->leadingAnchor().constraintEqualToAnchor(root->leadingAnchor(), 5),
        bar->trailingAnchor().constraintEqualToAnchor(root->trailingAnchor(), -5),
        bar->centerYAnchor().constraintEqualToAnchor(root->centerYAnchor()),
        bar->heightAnchor().constraintEqualToConstant(10),
    });
    root->layoutSubtreeIfNeeded();
    // Width is 100 - 5 - 5 = 90, and the centre at 25 gives y = 25 - 5 = 20.
    expectFrame(bar, NSMakeRect(5, 20, 90, 10));
    // Resizing only the root changes the result at the next pass: width becomes 290 and y = 40 - 5
    // = 35.
    root->setFrame(NSMakeRect(0, 0, 300, 80));
    root->layoutSubtreeIfNeeded();
    expectFrame(bar, NSMakeRect(5, 35, 290, 10));
    // The backing widget's geometry matches the solved frame.
    EXPECT_EQ(bar->geometry(), QRect(5, 35, 290, 10));

    // The expected 3 matches the constraints that name the root's anchors; the height constraint
    // involves only the bar.
    EXPECT_EQ(AutoLayout::constraintsOf(root.get()).size(), 3u);
    bar->removeFromSuperview();  // dropped: the bar and its constraints are gone
    EXPECT_TRUE(AutoLayout::constraintsOf(root.get()).empty());
}

TEST(AutoLayoutTest, AnchorsOfDifferentAxesDoNotMix) {
    NSView a, b;
    // Mixing horizontal and vertical anchors, or a size anchor with a position anchor, throws when
    // the constraint is created.
    EXPECT_THROW(a.leadingAnchor().constraintEqualToAnchor(b.topAnchor()), std::invalid_argument);
    EXPECT_THROW(a.widthAnchor().constraintEqualToAnchor(b.leadingAnchor()), std::invalid_argument);
    // A multiplier on a position anchor, 2.0 here, is refused the same way.
    EXPECT_THROW(a.centerXAnchor().constraintEqualToAnchor(b.centerXAnchor(), 2.0, 0), std::invalid_argument);
}

}  // namespace
}  // namespace appkit
