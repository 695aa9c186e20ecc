#pragma once
// A text field whose editor masks what is typed.

#include "platform/appkit/nsTextField.h"

namespace appkit {

class NSSecureTextField : public NSTextField {
public:
    explicit NSSecureTextField(NSRect frame = NSZeroRect) : NSTextField(frame) { setSecure(true); }
};

}  // namespace appkit
