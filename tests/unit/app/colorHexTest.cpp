/*
 * Checks colorWithHex. After surrounding whitespace is trimmed, six hex digits with an optional
 * single leading '#' give a color whose channels are each byte divided by 255, with the requested
 * alpha. Other text gives opaque black. The signed texts "+00001" and "-00000" are accepted, but
 * "-00001" is not.
 */
#include <gtest/gtest.h>

#include "app/Services/nsColorHex.h"

namespace hxapp {
namespace {

using appkit::NSColor;

TEST(ColorHexTest, SixDigitTextsAndEverythingElse) {
    // The channels are the hex pairs 01, F2 and 8D over 255; lower-case digits must give the same
    // color.
    const NSColor green{1 / 255.0, 242 / 255.0, 141 / 255.0, 1};
    const NSColor black = NSColor::blackColor();
    struct Case {
        const char* text;
        NSColor expected;
    };
    const Case cases[] = {
        {"#01F28D", green},
        {"01F28D", green},
        {"  #01f28d\n", green},
        {"\t01f28d ", green},
        {"#01F28", black},
        {"#01F28D0", black},
        {"#GGGGGG", black},
        {"", black},
        {"#", black},
        {"##01F28", black},
        {"#01 28D", black},
        {"-00001", black},
        {"+00001", NSColor(0, 0, 1 / 255.0, 1)},
        {"-00000", NSColor(0, 0, 0, 1)},
        {"#FFFFFF", NSColor(1, 1, 1, 1)},
    };
    for (const auto& c : cases) EXPECT_EQ(colorWithHex(c.text, 1.0), c.expected) << '"' << c.text << '"';
    // A valid text at alpha 0.5 equals the opaque color with only its alpha replaced.
    EXPECT_EQ(colorWithHex("#01F28D", 0.5), green.withAlphaComponent(0.5));
    EXPECT_EQ(colorWithHex("nonsense", 0.5), black);  // malformed text is opaque black
}

}  // namespace
}  // namespace hxapp
