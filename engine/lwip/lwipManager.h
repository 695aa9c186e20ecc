// The userspace-stack data-process delegator. So far only what the engine
// client calls is here; the stack itself comes with its own issue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/flow/dataProcessDelegator.h"
#include "engine/common/buffer.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class LwipManager : public DataProcessDelegator {
public:
    explicit LwipManager(boost::shared_ptr<boost::asio::io_context> io) : m_io(std::move(io)) {}

    void initial(uint32_t gameId) override { m_gameId = gameId; }
    void deInitial() override {}

    void setMacShareMode(bool on) { m_macShareMode = on; }
    bool isMacShareMode() const { return m_macShareMode; }

    // Divert tag of a DNS request; may hand back a ready reply in `reply`.
    std::string dispatchDnsRequest(void* input, BufferPtr& reply);
    // Divert tag of an already resolved host; "tunnel" when nothing matches.
    std::string dispatchDomain(void* input);

private:
    boost::shared_ptr<boost::asio::io_context> m_io;
    uint32_t m_gameId = 0;
    bool m_macShareMode = false;
    std::mutex m_mutex;
};

}  // namespace hxproxy
