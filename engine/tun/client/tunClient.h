// A tun device as the engine sees it (TunClient), the callbacks of its owner
// (TunClientParent) and the factory that makes clients (TunClientFactory).
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/buffer.h"
#include "engine/common/rc.h"
#include "engine/tun/ipAddr.h"
#include "engine/tun/optionList.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class TunBuilderBase;

class TunClient : public RC<thread_safe_refcount> {
public:
    using Ptr = RCPtr<TunClient>;

    virtual void start(const OptionList& opt, const IP::Addr& serverAddr) = 0;
    virtual void stop() = 0;
    virtual void set_disconnect() {}
    virtual bool send(BufferAllocated& buf) = 0;
    virtual std::string tun_name() const = 0;
    virtual std::string vip4() const = 0;
    virtual std::string vip6() const = 0;
    virtual std::string vgw4() const = 0;
    virtual std::string vgw6() const = 0;
    virtual std::string tun_index() const = 0;
    virtual std::string tun_guid() const = 0;
    ~TunClient() override = default;
};

class TunClientParent {
public:
    // The callee may take the packet by moving the pointer out.
    virtual void on_packet(BufferPtr& buf) = 0;
    virtual void on_error(uint32_t code, const std::string& message, bool fatal) = 0;
    virtual void on_before_setup() {}
    virtual void reserved() {}
    virtual void on_connected() = 0;
    virtual ~TunClientParent() = default;
};

class TunClientFactory : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TunClientFactory>;

    virtual TunClient::Ptr new_client(boost::asio::io_context& io, TunClientParent& parent) = 0;
    virtual bool layer_2_supported() const { return false; }
    virtual void finalize(bool /*disconnected*/) {}
    virtual void set_tun_builder(TunBuilderBase* /*builder*/) {}
    ~TunClientFactory() override = default;
};

}  // namespace hxproxy
