// Opening the first free utun unit.
#pragma once

#include <string>

#include "engine/tun/exception.h"

namespace hxproxy::TunMac::UTun {

HX_EXCEPTION(utun_error);

constexpr int kUnitCount = 256;

// The descriptor of unit `unit` with its interface name in `name`, or -1
// when that unit is taken. Throws utun_error when the device itself fails.
int open_unit(std::string& name, int unit);

// The first unit of 0..255 that opens; utun_error when none does.
int open_any(std::string& name);

}  // namespace hxproxy::TunMac::UTun
