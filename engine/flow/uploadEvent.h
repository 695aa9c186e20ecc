// The one record through which the engine tells the front anything.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace hxproxy {

struct UploadEvent {
    uint32_t mode = 0;
    uint32_t eventId = 0;
    std::string message;
    uint32_t code = 0;
    std::string eventName;
    int32_t value = -1;
    std::string extra;
};

using UploadCallback = std::function<void(UploadEvent&)>;

// Text of an event code's reason (code modulo 100000); empty when unknown.
std::string eventCodeText(uint32_t code);

}  // namespace hxproxy
