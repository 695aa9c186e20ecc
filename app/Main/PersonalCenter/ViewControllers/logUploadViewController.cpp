#include "app/Main/PersonalCenter/ViewControllers/logUploadViewController.h"

#include "app/Utils/Common/nsViewControllerBackground.h"
#include "platform/appkit/nsAnimationContext.h"

namespace hxapp {

using namespace appkit;

NSView* LogUploadViewController::loadView() {
    return new NSView(NSMakeRect(0, 0, 375, 812));
}

void LogUploadViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupBackgroundColor(this);
    backButton = new NSButton(NSMakeRect(20, 54, 15, 15));
    backButton->setBordered(false);
    backButton->setImage(NSImage::imageNamed("login_back_icon"));
    backButton->setTitle("");
    backButton->setAction([weak = weak_from_this()](NSButton&) {
        if (auto self = weak.lock()) self->close();
    });
    view()->addSubview(backButton);
}

void LogUploadViewController::close() {
    NSViewController* parent = parentViewController();
    if (!parent) return;
    double w = parent->view()->bounds().size.width;
    NSView* own = view();
    NSRect frame = own->frame();
    NSAnimationContext::runAnimationGroup(
        [own, w, frame](NSAnimationContext& context) {
            context.duration = kSlideSeconds;
            context.timingFunction = CAMediaTimingFunction::easeInEaseOut();
            own->animator().setFrame(NSMakeRect(w, 0, frame.size.width, frame.size.height));
        },
        [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            if (self->isViewLoaded()) self->view()->removeFromSuperview();
            self->removeFromParentViewController();
        });
}

}  // namespace hxapp
