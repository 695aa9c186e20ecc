// The interface through which the helper's front drives the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/client/connectInfo.h"

namespace hxproxy {

class TunBuilderBase;

class VpnClientBase {
public:
    using LogCallback = std::function<void(const std::string&)>;
    using StartCallback = std::function<bool(int32_t, bool)>;

    virtual ~VpnClientBase() = default;
    virtual bool start(std::string& config, TunBuilderBase* tunBuilder,
                       const StartCallback& startCallback) = 0;
    virtual void stop() = 0;
    virtual void initial(const LogCallback& logCallback) = 0;
    virtual bool pause() = 0;
    virtual bool resume(const std::string& localIp) = 0;
    virtual void startDivert(const std::string& config) = 0;
    virtual void deInitial() = 0;
    virtual ConnectInfo getConnectInfo() = 0;
    virtual void switchCn2Download(bool on) = 0;
    virtual void addGame(const std::string& text) = 0;
    virtual void deleteGame(const std::string& text) = 0;
    virtual void setConfig(const std::string& text) = 0;
    // Named requests of a host; answers travel through args (three pointers).
    virtual void handleCommand(const char* command, void* args, uint64_t kind) = 0;
};

}  // namespace hxproxy
