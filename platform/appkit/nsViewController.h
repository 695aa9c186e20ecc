#pragma once
// A view controller: loads its view on first use and is told when it did. It may hold child
// controllers, which it keeps alive until they are removed from it.

#include <QPointer>
#include <memory>
#include <vector>

#include "platform/appkit/nsView.h"

namespace appkit {

class NSViewController {
public:
    NSViewController() = default;
    virtual ~NSViewController();
    NSViewController(const NSViewController&) = delete;
    NSViewController& operator=(const NSViewController&) = delete;

    NSView* view();
    bool isViewLoaded() const { return !view_.isNull(); }
    // Told each time the view became a window's content.
    virtual void viewDidAppear() {}

    // A child that has another parent leaves it first. Placing the child's view is the caller's.
    void addChildViewController(std::shared_ptr<NSViewController> child);
    // Leaves the parent (which may have held the last reference: callers keep their own).
    void removeFromParentViewController();
    const std::vector<std::shared_ptr<NSViewController>>& childViewControllers() const { return children_; }
    NSViewController* parentViewController() const { return parent_; }

protected:
    // Makes the view; the default is an empty view.
    virtual NSView* loadView();
    virtual void viewDidLoad() {}

private:
    QPointer<NSView> view_;
    std::vector<std::shared_ptr<NSViewController>> children_;
    NSViewController* parent_ = nullptr;
};

}  // namespace appkit
