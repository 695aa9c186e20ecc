// The sharing tun's client owner: brings the utun device up with the sharing
// input's options, discards every packet the device delivers and reports
// the device-up moment and the first error to its input.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "engine/common/buffer.h"
#include "engine/tun/client/myTunClient.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class HotspotInput;

using HotspotTunClientWrapper = TunClientWrapper;

class HotspotTunClient : public HotspotTunClientWrapper {
public:
    HotspotTunClient(const boost::shared_ptr<boost::asio::io_context>& io, HotspotInput* input);
    ~HotspotTunClient() override;

    // Parses the option text (throws the option list's error past its
    // limits) and starts a new tun client with it, replacing any previous one.
    void start(const std::string& options, const IP::Addr& serverAddr);

    void on_packet(BufferPtr buf) override;
    // Dropping keeps nothing: the reader reads into the same buffer again.
    bool copies_packets() const override { return true; }
    void on_error(uint32_t code, const std::string& message, bool fatal) override;
    void on_connected() override;

    // The input is about to go: nothing is reported to it any more.
    void detach() { m_input = nullptr; }

private:
    void init_tun_factory();

    bool m_errorReported = false;
    HotspotInput* m_input;
};

}  // namespace hxproxy
