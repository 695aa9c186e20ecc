/*
 * Discards every record: output returns without storing or forwarding anything.
 */
#include "engine/ping/pingOutput.h"

namespace hxproxy {

void PingOutput::output(const PingOutputRecord&) {}

}  // namespace hxproxy
