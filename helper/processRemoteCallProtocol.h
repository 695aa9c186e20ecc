// The helper's remote-call protocol: its six methods and their arguments.
#pragma once

#include "platform/xpc/xpcMessage.h"

namespace helper {

const hxplatform::xpc::Interface& processRemoteCallProtocol();

}  // namespace helper
