/*
 * Opens Linux TUN interfaces under utunN names and converts between bare IP packets and the utun
 * 4-byte big-endian family prefix. openUnit attaches with TUNSETIFF, then reads back the name the
 * kernel gave. On the read side, addPrefix writes the prefix in front of a packet already read 4
 * bytes into the buffer. On the write side, writePrefixed checks the prefix and strips it before
 * the write.
 */
#include "platform/tun/tun.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace hxplatform::tun {

int openUnit(unsigned unit, std::string& ifname, OpenFailure& failure, int& err) {
    failure = OpenFailure::none;
    err = 0;
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure = OpenFailure::device;
        err = errno;
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    const std::string wanted = "utun" + std::to_string(unit);
    // The name is cut to IFNAMSIZ-1 bytes so the zeroed request keeps a terminating NUL; unit 3
    // gives "utun3".
    std::memcpy(ifr.ifr_name, wanted.data(), std::min(wanted.size(), size_t(IFNAMSIZ - 1)));
    // EBUSY: another descriptor holds it; EINVAL/EPERM: a device of another
    // kind or owner has the name. Either way this unit is not ours.
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        failure = OpenFailure::taken;
        err = errno;
        ::close(fd);
        return -1;
    }
    ifreq back{};
    // Reads back the name the kernel actually attached to this descriptor.
    if (::ioctl(fd, TUNGETIFF, &back) < 0) {
        failure = OpenFailure::name;
        err = errno;
        ::close(fd);
        return -1;
    }
    // strnlen bounds the copy to IFNAMSIZ even when the returned name has no NUL.
    ifname.assign(back.ifr_name, strnlen(back.ifr_name, IFNAMSIZ));
    return fd;
}

uint32_t familyOf(const uint8_t* packet, size_t size) {
    if (size == 0) return 0;
    // The high nibble of the first byte is the IP version: 0x45 gives 4 and so family 2, 0x60
    // gives 6 and so 30.
    switch (packet[0] >> 4) {
        case 4:
            return kFamilyIPv4;
        case 6:
            return kFamilyIPv6;
        default:
            return 0;
    }
}

size_t addPrefix(uint8_t* buf, size_t packetSize) {
    // The packet sits after the prefix room; a packet of neither version gets a zero prefix.
    const uint32_t family = familyOf(buf + kPrefixSize, packetSize);
    // Big-endian, most significant byte first: family 30 becomes the bytes 0, 0, 0, 30.
    buf[0] = static_cast<uint8_t>(family >> 24);
    buf[1] = static_cast<uint8_t>(family >> 16);
    buf[2] = static_cast<uint8_t>(family >> 8);
    buf[3] = static_cast<uint8_t>(family);
    return packetSize + kPrefixSize;
}

ssize_t writePrefixed(int fd, const uint8_t* buf, size_t size) {
    if (size < kPrefixSize) {
        errno = EINVAL;
        return -1;
    }
    // Reassembles the big-endian prefix that addPrefix wrote.
    const uint32_t family =
        (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) | (uint32_t(buf[2]) << 8) | buf[3];
    if (family != kFamilyIPv4 && family != kFamilyIPv6) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = ::write(fd, buf + kPrefixSize, size - kPrefixSize);
    if (n < 0) return -1;
    // The prefix is counted back in so the answer matches the caller's buffer: a 60-byte packet
    // sent from a 64-byte buffer answers 64.
    return n + static_cast<ssize_t>(kPrefixSize);
}

}  // namespace hxplatform::tun
