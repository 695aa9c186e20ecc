#pragma once
// The console's pictures, registered by name: header and card backgrounds, the spinner, the refresh
// icon, the list arrows, the connected node's background and the empty-list picture.

namespace hxapp {

void registerConsoleArtwork();

}  // namespace hxapp
