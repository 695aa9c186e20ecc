/*
 * Mixes each component linearly: fraction 0 gives this colour and 1 gives the other; alpha 0.2 to
 * 1 at 0.5 gives 0.6.
 */
#include "platform/appkit/nsColor.h"

namespace appkit {

NSColor NSColor::blended(const NSColor& to, double f) const {
    auto mix = [f](double a, double b) { return a + (b - a) * f; };
    return {mix(red_, to.red_), mix(green_, to.green_), mix(blue_, to.blue_), mix(alpha_, to.alpha_)};
}

}  // namespace appkit
