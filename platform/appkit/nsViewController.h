#pragma once
// A view controller: loads its view on first use and is told when it did.

#include <QPointer>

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

protected:
    // Makes the view; the default is an empty view.
    virtual NSView* loadView();
    virtual void viewDidLoad() {}

private:
    QPointer<NSView> view_;
};

}  // namespace appkit
