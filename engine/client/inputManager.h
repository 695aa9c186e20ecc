// Owns the input of one run (the tun device or its stand-ins). Only what the
// engine client's life-cycle calls is declared so far.
#pragma once

#include <cstdint>

#include "engine/client/connectInfo.h"
#include "engine/client/messagePost.h"

namespace hxproxy {

class InputManager : public MessagePost {
public:
    InputManager(uint32_t mode, uint32_t gameId) : m_mode(mode), m_gameId(gameId) {}

    virtual void stop() {}
    virtual ConnectInfo getConnectInfo() { return ConnectInfo(); }

protected:
    uint32_t m_mode;
    uint32_t m_gameId;
};

}  // namespace hxproxy
