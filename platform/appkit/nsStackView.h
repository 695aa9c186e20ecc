#pragma once
// A stack view: arranged subviews in a row or column, `spacing` apart, filling the stack along its
// orientation and aligned across it. Hidden arranged views take no room. The stack hugs its content
// across its orientation; along it the arranged views fill it (the fill distribution).

#include <QPointer>
#include <vector>

#include "platform/appkit/nsLayoutConstraint.h"
#include "platform/appkit/nsView.h"

namespace appkit {

enum class NSUserInterfaceLayoutOrientation { Horizontal, Vertical };
enum class NSStackViewDistribution { Fill, FillEqually };

struct NSEdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    bool operator==(const NSEdgeInsets&) const = default;
};

class NSStackView : public NSView {
public:
    explicit NSStackView(NSRect frame = NSZeroRect);
    ~NSStackView() override;

    NSUserInterfaceLayoutOrientation orientation() const { return orientation_; }
    void setOrientation(NSUserInterfaceLayoutOrientation orientation);
    // Across the orientation: CenterY, Top or Bottom in a row; CenterX, Leading or Trailing in a column.
    NSLayoutAttribute alignment() const { return alignment_; }
    void setAlignment(NSLayoutAttribute alignment);
    double spacing() const { return spacing_; }
    void setSpacing(double spacing);
    NSStackViewDistribution distribution() const { return distribution_; }
    void setDistribution(NSStackViewDistribution distribution);
    NSEdgeInsets edgeInsets() const { return edgeInsets_; }
    void setEdgeInsets(NSEdgeInsets insets);

    // Adds the view as a subview too.
    void addArrangedSubview(NSView* view);
    // The view stays a subview.
    void removeArrangedSubview(NSView* view);
    std::vector<NSView*> arrangedSubviews() const;

    void updateConstraints() override;

private:
    void rebuild();
    std::vector<QPointer<NSView>> arranged_;
    std::vector<NSLayoutConstraint::Ptr> constraints_;
    std::vector<NSView*> laidOut_;  // the visible arranged views of the current constraints
    bool dirty_ = true;
    NSUserInterfaceLayoutOrientation orientation_ = NSUserInterfaceLayoutOrientation::Horizontal;
    NSLayoutAttribute alignment_ = NSLayoutAttribute::CenterY;
    double spacing_ = 8;
    NSStackViewDistribution distribution_ = NSStackViewDistribution::Fill;
    NSEdgeInsets edgeInsets_;
};

}  // namespace appkit
