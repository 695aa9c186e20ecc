/*
 * Runs the exit-delay request loop against the entry node's echo port. start sends the first
 * request and posts a receive. Each request arms the interval timer, and its tick counts the
 * request lost unless onReceive saw a reply in the meantime, then sends the next request. Replies
 * go through parseReply and replyDelay into the statistics and the summary. Unanswered ticks raise
 * m_socketFailures, which drives the move to another echo port, and stop drops the timer, which
 * ends the loop.
 */
#include "engine/delay/exitDelayGetter.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/json_util.h"
#include "engine/delay/delayClock.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/probeClock.h"

namespace hxproxy {

namespace asio = boost::asio;

void ExitDelayGetter::init(IoPtr io, uint32_t interval, const std::string& target,
                           std::span<const uint16_t> ports, const std::string& protocol) {
    if (!setUp(std::move(io), interval, target, ports, protocol, "backend node delay getter")) return;
    HXLOG_DEBUG("frontend node ip=%s, protocol=%s, interval=%u", target.c_str(), protocol.c_str(), interval);
}

void ExitDelayGetter::start() {
    sendRequest();
    receive();
}

// Produces compact JSON such as {"area":"x","data":<stamp text>,"fdelay_only":false}; replyDelay
// later reads the send time back from the start of the reply's "data".
std::string ExitDelayGetter::buildRequest(const std::string& area, int64_t stamp) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const std::string data = delayClock::stampText(stamp);
    writer.StartObject();
    writer.Key("area");
    writer.String(area.data(), rapidjson::SizeType(area.size()));
    writer.Key("data");
    writer.String(data.data(), rapidjson::SizeType(data.size()));
    writer.Key("fdelay_only");
    writer.Bool(false);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void ExitDelayGetter::sendRequest() {
    // Without a timer the getter was refused or stopped.
    if (!m_timer || !probeDue(m_socketFailures, kFailuresBeforeMove)) return;
    try {
        // It is counted as sent before anything can fail, so a request whose send throws is still
        // settled by a lost count on the next tick.
        const std::string request = buildRequest(m_area, delayClock::stampMs());
        m_stats.countSent();
        auto self = shared_from_this();
        // The next tick is armed before the send, so a send that throws still leaves the loop
        // running.
        m_timer->async_wait(proxyPing::ticksOfMs(m_interval),
                            [self](const boost::system::error_code& ec) { self->onTick(ec); });
        // moveAfter may reopen the socket on another port; a reopened socket has no receive
        // posted, hence the receive after the send.
        const bool reopened = moveAfter(m_socketFailures, kFailuresBeforeMove);
        // A socket that failed to reopen: the request counts as lost and the
        // next tick asks again.
        if (!hasSocket()) return;
        boost::system::error_code ec;
        send(request, ec);
        if (ec) throw boost::system::system_error(ec);
        if (reopened) receive();
    } catch (const std::exception& e) {
        HXLOG_ERROR("get backend node delay exception, frontend ip=%s, msg=%s", peerAddress().c_str(),
                    e.what());
    }
}

void ExitDelayGetter::onTick(const boost::system::error_code& ec) {
    // A cancelled wait ends the loop silently; any other timer error ends it too, because no new
    // request is sent.
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        HXLOG_ERROR("get exit delay fail,handle timeout error, %s", ec.message().c_str());
        return;
    }
    // One tick per request: a reply since the last request clears the flag, and no reply counts
    // one loss and one socket failure.
    if (m_replyReceived) {
        m_replyReceived = false;
    } else {
        m_stats.countLost();
        ++m_socketFailures;
    }
    sendRequest();
}

void ExitDelayGetter::receive() {
    auto self = shared_from_this();
    receiveReply([self](const boost::system::error_code& ec, size_t length, const BufferPtr& buffer) {
        self->onReceive(ec, length, buffer);
    });
}

std::optional<ExitDelayGetter::Reply> ExitDelayGetter::parseReply(std::string_view text, int& parseError) {
    // It stays zero for well-formed JSON that lacks the expected members, so the caller logs only
    // real parse failures.
    parseError = 0;
    rapidjson::Document doc;
    if (!json::parse(doc, text)) {
        // Zero when the text parsed but nests too deep.
        parseError = int(doc.GetParseError());
        return std::nullopt;
    }
    Reply reply;
    const rapidjson::Value* delays = json::array(doc, "delay");
    if (!json::getString(doc, "data", reply.data) || !delays || delays->Empty()) return std::nullopt;
    // Elements without a string area or an integer delay are skipped; an array made only of such
    // elements yields a reply with no delays, which replyDelay rejects.
    for (const auto& element : delays->GetArray()) {
        ReplyEntry entry;
        const rapidjson::Value* delay = json::member(element, "delay");
        if (!json::getString(element, "area", entry.area) || !delay || !delay->IsInt()) continue;
        entry.delay = delay->GetInt();
        reply.delays.push_back(std::move(entry));
    }
    return reply;
}

std::optional<int32_t> ExitDelayGetter::replyDelay(const Reply& reply) {
    const auto sendTime = delayClock::parseLeadingStamp(reply.data);
    if (!sendTime || reply.delays.empty()) return std::nullopt;
    const int64_t roundTrip = delayClock::delaySince(*sendTime);
    // Only the first element counts. Example: it says 40 and the request left 15 ms ago, so 55 is
    // recorded; a negative entry such as -1 passes through unchanged, and a negative round trip is
    // never added.
    int64_t delay = reply.delays.front().delay;
    if (delay >= 0 && roundTrip >= 0) delay += roundTrip;
    // Keeps the low 32 bits of the sum as a signed value.
    return int32_t(uint32_t(uint64_t(delay)));
}

void ExitDelayGetter::onReceive(const boost::system::error_code& ec, size_t length, const BufferPtr& buffer) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        HXLOG_ERROR("receive exit delay reply error,%s, this:%p", ec.message().c_str(), (void*)this);
        return;
    }
    // The next receive is posted before this datagram is handled, so a malformed reply does not
    // end reception.
    receive();
    // The clamp keeps a reported length larger than the buffer from widening the view.
    buffer->set_size(std::min(length, buffer->max_size()));
    int parseError = 0;
    const auto reply = parseReply(
        std::string_view(reinterpret_cast<const char*>(buffer->c_data()), buffer->size()), parseError);
    if (parseError) HXLOG_ERROR("parse exit delay reply error, code=%d", parseError);
    if (!reply) return;
    // Any parsed reply counts as answered, even one without a usable delay, so that tick records
    // no loss.
    m_replyReceived = true;
    if (const auto delay = replyDelay(*reply)) {
        m_stats.record(*delay);
        m_summary = DelaySummary::now(*delay);
    }
}

void ExitDelayGetter::stop() {
    if (m_timer) m_timer->cancel();
    // With the timer gone, sendRequest returns at once, so no further request is sent.
    m_timer.reset();
    closeSocket();
}

void ExitDelayGetter::setCallback(Callback) {
    HXLOG_WARN("backend node delay getter not support set callback");
}

std::string ExitDelayGetter::getResult() {
    return resultText("10.10.10.1", "exit_node");
}

}  // namespace hxproxy
