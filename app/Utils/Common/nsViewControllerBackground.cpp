/*
 * Makes a controller's view layer-backed and paints that layer with the application's dark
 * background colour.
 */
#include "app/Utils/Common/nsViewControllerBackground.h"

namespace hxapp {

void setupBackgroundColor(appkit::NSViewController* controller) {
    appkit::NSView* view = controller->view();
    view->setWantsLayer(true);
    // The layer is asked for only after wantsLayer is set; without a layer nothing is painted.
    if (appkit::CALayer* layer = view->layer())
        layer->setBackgroundColor(appkit::NSColor(9 / 255.0, 21 / 255.0, 30 / 255.0, 1));
}

}  // namespace hxapp
