// What the front learns of the device's set-up.
#pragma once

#include <cstdint>
#include <string>

namespace hxproxy {

struct ConnectInfo {
    uint32_t mode = 0;
    std::string serverAddress;
    std::string vip4;
    std::string vgw4;
    std::string vgw6;
    std::string vip6;
    std::string tunName;
    std::string tunIndex;
    std::string tunGuid;
    std::string serverPort;
};

}  // namespace hxproxy
