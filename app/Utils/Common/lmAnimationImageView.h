#pragma once
// An image view that spins about its centre, one turn every two seconds (the loading icon).

#include "platform/appkit/nsImageView.h"

namespace hxapp {

class LMAnimationImageView : public appkit::NSImageView {
public:
    explicit LMAnimationImageView(appkit::NSRect frame = appkit::NSZeroRect);

    bool fl_isAnimating() const { return animating_; }
    bool isClockRotate = false;

    // Turns about the centre from now on, keeping the layer where the view is.
    void centerAnchorPoint();
    void addRotationAnimation();
    void startRotating();
    void stopRotating();

private:
    bool animating_ = false;
};

}  // namespace hxapp
