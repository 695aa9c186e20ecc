#pragma once
// A view controller without behaviour of its own.

#include "platform/appkit/nsViewController.h"

namespace hxapp {

class ViewController : public appkit::NSViewController {
protected:
    void viewDidLoad() override { NSViewController::viewDidLoad(); }
};

}  // namespace hxapp
