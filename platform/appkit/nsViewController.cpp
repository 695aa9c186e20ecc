#include "platform/appkit/nsViewController.h"

namespace appkit {

NSViewController::~NSViewController() {
    // A view in a window belongs to its superview; a loose one to us.
    if (view_ && !view_->superview()) delete view_.data();
}

NSView* NSViewController::view() {
    if (!view_) {
        view_ = loadView();
        viewDidLoad();
    }
    return view_;
}

NSView* NSViewController::loadView() {
    return new NSView;
}

}  // namespace appkit
