// The engine client's callback interface, held as a raw pointer by control
// sessions and the detection managers.
#pragma once

#include <cstdint>
#include <string>

namespace hxproxy {

class clientSessionDelegator {
public:
    virtual void onSessionConnected(uint32_t mode, uint32_t gameId) = 0;
    virtual void onSessionClosed() = 0;
    virtual void uploadEvent(uint32_t code, const std::string& eventName, int32_t value,
                             const std::string& extra, const std::string& message) = 0;
    virtual void uploadMessage(uint32_t type, const std::string& name, const std::string& text) = 0;

protected:
    ~clientSessionDelegator() = default;
};

}  // namespace hxproxy
