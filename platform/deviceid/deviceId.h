#pragma once
// The device facts the application reports: a platform UUID, the serial number, the system's name
// and version, and the machine architecture. On this platform the UUID is derived from the machine
// id (never the raw id, which must not leave the machine), the serial comes from the firmware's DMI
// table when readable, and name and version from os-release.

#include <optional>
#include <string>

namespace hxplatform::deviceid {

// Where the facts are read; tests point them at files of their own.
struct Sources {
    std::string machineIdFile = "/etc/machine-id";
    std::string dmiDirectory = "/sys/class/dmi/id";
    std::string osReleaseFile = "/etc/os-release";
};

Sources sources();
void setSources(Sources sources);

// An application-specific UUID, 8-4-4-4-12 upper-case hexadecimal; nothing without a valid machine id.
std::optional<std::string> platformUUID();
// Nothing when the DMI table has no readable, non-empty serial.
std::optional<std::string> serialNumber();
// NAME and VERSION_ID of os-release; nothing when the file or the key is missing.
std::optional<std::string> productName();
std::optional<std::string> productVersion();
// The machine field of uname (x86_64, aarch64...).
std::string machine();

}  // namespace hxplatform::deviceid
