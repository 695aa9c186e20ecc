/*
 * The default monitor: start reports success without ever calling back, and stop does nothing.
 */
#include "engine/host/hostMonitorBase.h"

namespace hxproxy {

bool HostMonitorBase::start(Callback) {
    return true;
}

void HostMonitorBase::stop() {}

}  // namespace hxproxy
