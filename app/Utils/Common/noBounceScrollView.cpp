#include "app/Utils/Common/noBounceScrollView.h"

namespace hxapp {

void NoBounceScrollView::drawRect(appkit::NSRect dirtyRect) {
    NSScrollView::drawRect(dirtyRect);
    // Reapplied on every draw, in case anything turned it back on.
    setVerticalScrollElasticity(appkit::NSScrollElasticity::None);
    setHorizontalScrollElasticity(appkit::NSScrollElasticity::None);
}

}  // namespace hxapp
