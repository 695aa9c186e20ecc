// Managers run without an engine client still find each game's divert
// components, as the client's store hands them out.
#include "engine/client/divertStore.h"

namespace {
[[maybe_unused]] const bool kDivertStoreInstalled = (hxproxy::DivertStore::instance(), true);
}  // namespace
