// What the detectors that ask an entry node's echo ports over UDP share: a
// socket connected to one port at a time, the move to the next port, the
// receive of a reply, the statistics and the result document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/delay/delayDetector.h"
#include "engine/delay/delayStatistics.h"

namespace boost::system {
class error_code;
}

namespace hxproxy {

class AsioTimer;

class EchoPortDetector : public DelayDetector {
public:
    using ReceiveCompletion = std::function<void(const boost::system::error_code&, size_t, const BufferPtr&)>;
    using SendCompletion = std::function<void(const boost::system::error_code&, size_t)>;

    ~EchoPortDetector() override;

    bool isRunning() override;
    std::string getArea() override { return m_area; }
    DelaySummary getSummary() override { return m_summary; }

    void setIndex(uint32_t index) { m_index = index; }
    void setArea(const std::string& area) { m_area = area; }
    void setFrom(const std::string& from) { m_from = from; }

    const DelayStatistics& statistics() const { return m_stats; }
    uint16_t currentPort() const;

protected:
    // `name` stands for the detector in its logs; `area` is its area until set.
    EchoPortDetector(const char* name, std::string area);

    // Takes the parameters, connects the socket to the first port and makes
    // the timer; false, with an error naming `what`, on unusable ones.
    bool setUp(IoPtr io, uint32_t interval, const std::string& target, std::span<const uint16_t> ports,
               const std::string& protocol, const char* what);
    // A new socket connected to the next port; the last port stays.
    void openSocket();
    virtual void onSocketOpened() {}
    void closeSocket();
    // Moves to the next port once `misses` unanswered probes reached `limit`;
    // true when it moved. A socket that cannot be opened leaves `misses` as
    // it was, so that the next probe tries again.
    bool moveAfter(uint16_t& misses, uint16_t limit);
    bool hasSocket() const;
    // A probe can go out now, or a socket is due to be tried again.
    bool probeDue(uint16_t misses, uint16_t limit) const { return hasSocket() || misses >= limit; }
    std::string peerAddress() const;

    // `buffer` stays alive until `completion` ran.
    void asyncSend(const BufferPtr& buffer, SendCompletion completion);
    void send(const std::string& data, boost::system::error_code& ec);
    // One reply into a buffer of its own; `completion` keeps the owner alive.
    void receiveReply(ReceiveCompletion completion);

    std::string resultText(const std::string& pingIp, const char* pingDst) const;

    static constexpr size_t kReplyCapacity = 1024;

    std::string m_entryIp;
    std::vector<uint16_t> m_ports;
    std::string m_protocol;
    uint32_t m_interval = 0;
    IoPtr m_io;
    std::shared_ptr<AsioTimer> m_timer;
    DelayStatistics m_stats;
    std::string m_area;
    std::string m_from;
    uint32_t m_index = 0;
    DelaySummary m_summary;

private:
    struct Impl;

    const char* m_name;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace hxproxy
