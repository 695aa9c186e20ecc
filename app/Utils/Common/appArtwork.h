#pragma once
// The application's own images, registered by name: the status icons of the HUD and the alert, the
// loading ring and the alert's close cross. Registering again changes nothing.

namespace hxapp {

void registerAppArtwork();

}  // namespace hxapp
