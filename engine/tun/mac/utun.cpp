/*
 * Tries the utun units in order and returns the first one that opens, turning the platform layer's
 * failure kinds into a result, a skip or a utun_error.
 */
#include "engine/tun/mac/utun.h"

#include <string.h>

#include "engine/log/nuvixLog.h"
#include "platform/tun/tun.h"

namespace hxproxy::TunMac::UTun {

namespace {
std::string errorText(int err) {
    char buf[128];
    const char* text = strerror_r(err, buf, sizeof(buf));
    // A null or empty error text falls back to a fixed label.
    return text && *text ? text : "UNKNOWN_SYSTEM_ERROR";
}
}  // namespace

int open_unit(std::string& name, int unit) {
    namespace pt = hxplatform::tun;
    pt::OpenFailure failure;
    int err = 0;
    std::string ifname;
    int fd = pt::openUnit(static_cast<unsigned>(unit), ifname, failure, err);
    switch (failure) {
        case pt::OpenFailure::none:
            // name is written only on success; a taken unit leaves it unchanged.
            name = ifname;
            return fd;
        case pt::OpenFailure::taken:
            HXLOG_ERROR("error msg:%s", errorText(err).c_str());
            // Answering -1 rather than throwing lets open_any go on to the next unit.
            return -1;
        case pt::OpenFailure::device:
            throw utun_error("socket(SYSPROTO_CONTROL)");
        case pt::OpenFailure::name:
            break;
    }
    throw utun_error("getsockopt(SYSPROTO_CONTROL)");
}

int open_any(std::string& name) {
    // The first device or name failure throws at once and ends the scan.
    for (int unit = 0; unit < kUnitCount; ++unit) {
        int fd = open_unit(name, unit);
        if (fd >= 0) return fd;
    }
    throw utun_error("cannot open available utun device");
}

}  // namespace hxproxy::TunMac::UTun
