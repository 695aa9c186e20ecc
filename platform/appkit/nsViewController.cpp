#include "platform/appkit/nsViewController.h"

#include <algorithm>

namespace appkit {

NSViewController::~NSViewController() {
    for (auto& child : children_) child->parent_ = nullptr;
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

void NSViewController::addChildViewController(std::shared_ptr<NSViewController> child) {
    if (!child || child.get() == this || child->parent_ == this) return;
    child->removeFromParentViewController();
    child->parent_ = this;
    children_.push_back(std::move(child));
}

void NSViewController::removeFromParentViewController() {
    NSViewController* parent = std::exchange(parent_, nullptr);
    if (!parent) return;
    auto it = std::find_if(parent->children_.begin(), parent->children_.end(),
                           [this](const auto& c) { return c.get() == this; });
    if (it == parent->children_.end()) return;
    // This may be the last reference: it goes when this call is over.
    auto self = std::move(*it);
    parent->children_.erase(it);
    [[maybe_unused]] auto last = std::move(self);
}

}  // namespace appkit
