/*
 * With strikeScroll set, the superview receives the wheel event first; scrollingEnable separately
 * decides whether this view scrolls too.
 */
#include "app/Utils/Common/customScrollView.h"

namespace hxapp {

void CustomScrollView::scrollWheel(const appkit::NSEvent& event) {
    if (strikeScroll)
        if (auto* s = superview()) s->scrollWheel(event);
    if (scrollingEnable) NSScrollView::scrollWheel(event);
}

}  // namespace hxapp
