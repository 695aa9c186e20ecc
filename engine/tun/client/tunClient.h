// A tun device as the engine sees it (TunClient), the callbacks of its owner
// (TunClientParent) and the factory that makes clients (TunClientFactory).
//
// Order: the owner configures a factory, asks it for one client with
// new_client, then start once; packets flow (send one way, on_packet the
// other) until stop; finalize on the factory at the end of the run. All of
// it runs on the io_context given to new_client (the engine's loop), and
// every parent callback comes on that loop, from inside start or from the
// device's reads. The parent outlives its client: the client holds it by
// reference and the owner stops the client before it goes.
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

    // Sets the device up from the pushed options (both borrowed for the
    // call); `serverAddr` is the relay, kept off the tunnel's routes. No
    // result: success ends in on_connected, failure in one fatal on_error,
    // both before start returns. A second start on a started client does
    // nothing.
    virtual void start(const OptionList& opt, const IP::Addr& serverAddr) = 0;
    // Undoes the system changes, stops reading; no callback follows.
    // Idempotent; the destructor calls it too.
    virtual void stop() = 0;
    // Marks the coming stop as the end of the run (not a reconnect).
    virtual void set_disconnect() {}
    // Writes one IP packet, borrowed for the call. False when the device is
    // not up or the write failed.
    virtual bool send(BufferAllocated& buf) = 0;
    // Device name and the addresses start assigned; texts, empty (or
    // "UNDEF_TUN" for the name) before start succeeded.
    virtual std::string tun_name() const = 0;
    virtual std::string vip4() const = 0;
    virtual std::string vip6() const = 0;
    virtual std::string vgw4() const = 0;
    virtual std::string vgw6() const = 0;
    virtual std::string tun_index() const = 0;
    virtual std::string tun_guid() const = 0;
    ~TunClient() override = default;
};

// The owner's side; every call on the client's loop.
class TunClientParent {
public:
    // One packet read from the device; the callee takes it.
    virtual void on_packet(BufferPtr buf) = 0;
    // True while every packet on_packet gets is only copied from and let go
    // before on_packet returns, never kept or changed: the reader then hands
    // over a reference to its own buffer and reads the next packet into it.
    // Asked before each packet.
    virtual bool copies_packets() const { return false; }
    // A failure of set-up (from inside start) or of the device later;
    // `message` is borrowed for the call.
    virtual void on_error(uint32_t code, const std::string& message, bool fatal) = 0;
    // Just before a new device is set up (not when a persisted one is
    // reused): the owner's last moment to act before routes change.
    virtual void on_before_setup() {}
    // A slot without meaning; nobody calls it.
    virtual void reserved() {}
    // The device is up and reading; the client is ready for send.
    virtual void on_connected() = 0;
    virtual ~TunClientParent() = default;
};

class TunClientFactory : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TunClientFactory>;

    // A new, unstarted client on `io`, reporting to `parent` (held by
    // reference: it must outlive the client). The caller owns the client.
    virtual TunClient::Ptr new_client(boost::asio::io_context& io, TunClientParent& parent) = 0;
    virtual bool layer_2_supported() const { return false; }
    // End of a connection; `disconnected` true at the end of the run, when
    // a persisted device is let go too.
    virtual void finalize(bool /*disconnected*/) {}
    // Before new_client: the builder later clients hand their settings to
    // (not owned; null for none).
    virtual void set_tun_builder(TunBuilderBase* /*builder*/) {}
    ~TunClientFactory() override = default;
};

}  // namespace hxproxy
