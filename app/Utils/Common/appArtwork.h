#pragma once
// The application's own images, registered by name: the status icons of the HUD and the alert, the
// loading ring, the alert's close cross, and the artwork of the sign-in, splash and personal-centre
// screens. Registering again changes nothing.

namespace hxapp {

void registerAppArtwork();

}  // namespace hxapp
