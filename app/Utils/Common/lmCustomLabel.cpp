/*
 * Turns a text field into a read-only, borderless, clear label, and returns null from hitTest so
 * clicks reach the views beneath it.
 */
#include "app/Utils/Common/lmCustomLabel.h"

namespace hxapp {

LMCustomLabel::LMCustomLabel(appkit::NSRect frame) : NSTextField(frame) {
    setBordered(false);
    setEditable(false);
    setBackgroundColor(appkit::NSColor::clearColor());
}

appkit::NSView* LMCustomLabel::hitTest(appkit::NSPoint) {
    return nullptr;
}

}  // namespace hxapp
