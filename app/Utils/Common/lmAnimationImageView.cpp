/*
 * Spins the view's layer about its centre with a repeating z-rotation. The constructor queues a
 * centring pass for after the current layout. startRotating adds the animation and then re-centres
 * the anchor. stopRotating strips the layer's animations, and animating_ makes repeated start or
 * stop calls do nothing.
 */
#include "app/Utils/Common/lmAnimationImageView.h"

#include <QPointer>
#include <limits>
#include <numbers>

#include "platform/appkit/mainQueue.h"

namespace hxapp {

using namespace appkit;

LMAnimationImageView::LMAnimationImageView(NSRect frame) : NSImageView(frame) {
    setWantsLayer(true);
    // After the current layout, and not at all once the view is gone.
    MainQueue::async([self = QPointer<LMAnimationImageView>(this)] {
        if (self) self->centerAnchorPoint();
    });
}

void LMAnimationImageView::centerAnchorPoint() {
    // The frame is read first because moving the anchor point shifts the layer; setting the frame
    // again puts the layer back over the view.
    NSRect f = frame();
    setWantsLayer(true);
    layer()->setAnchorPoint({0.5, 0.5});
    layer()->setFrame(f);
}

void LMAnimationImageView::addRotationAnimation() {
    auto rotation = CABasicAnimation::animationWithKeyPath("transform.rotation.z");
    rotation->fromValue = 0.0;
    // isClockRotate sets the sign of one full turn, 2π or -2π (the default); with a duration of
    // 2.0 that is one turn every two seconds.
    rotation->toValue = (isClockRotate ? 2 : -2) * std::numbers::pi;
    rotation->duration = 2.0;
    // A float-max repeat count keeps it turning until stopRotating.
    rotation->repeatCount = std::numeric_limits<float>::max();
    rotation->removedOnCompletion = false;
    if (layer()) layer()->addAnimation(rotation, "rotate");
}

void LMAnimationImageView::startRotating() {
    if (animating_) return;
    animating_ = true;
    addRotationAnimation();
    centerAnchorPoint();
}

void LMAnimationImageView::stopRotating() {
    if (!animating_) return;
    animating_ = false;
    // This removes every animation on the layer, not only "rotate".
    if (layer()) layer()->removeAllAnimations();
}

}  // namespace hxapp
