// The session input the transport fuzz targets deliver into: it takes every
// buffer whole and reads each byte, so that the sanitizers check the range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/session/inputTransportBase.h"

namespace hxfuzz {

class CountingInput : public hxproxy::InputTransportBase {
public:
    CountingInput() : InputTransportBase("tunnel") {}
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::sockaddr_union>&) override {
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < buffer->size(); ++i) sum = uint8_t(sum + buffer->c_data()[i]);
        return buffer->size();
    }
    size_t uploadTcpMessage(const hxproxy::BufferPtr&) override { return 0; }
    void shutdown() override { markClosed(); }
    std::string getName() override { return "fuzz"; }
};

}  // namespace hxfuzz
