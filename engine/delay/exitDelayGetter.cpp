#include "engine/delay/exitDelayGetter.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>

#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/json_util.h"
#include "engine/delay/delayClock.h"
#include "engine/delay/delayResult.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/probeClock.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace asio = boost::asio;
using asio::ip::udp;

struct ExitDelayGetter::Impl {
    std::shared_ptr<udp::socket> socket;
    udp::endpoint endpoint;
};

ExitDelayGetter::ExitDelayGetter() : m_impl(std::make_unique<Impl>()) {}

ExitDelayGetter::~ExitDelayGetter() {
    if (m_timer) m_timer->cancel();
    if (m_impl->socket) {
        boost::system::error_code ec;
        m_impl->socket->close(ec);
    }
}

void ExitDelayGetter::init(IoPtr io, uint32_t interval, const std::string& target,
                           std::span<const uint16_t> ports, const std::string& protocol) {
    if (!io || target.empty() || interval == 0 || ports.empty()) {
        HXLOG_ERROR("init backend node delay getter fail, invalid params, ip=%s, ports size=%zu, interval=%u",
                    target.c_str(), ports.size(), interval);
        return;
    }
    m_io = std::move(io);
    m_entryIp = target;
    m_ports.assign(ports.begin(), ports.end());
    m_protocol = protocol;
    m_interval = interval;
    HXLOG_DEBUG("frontend node ip=%s, protocol=%s, interval=%u", target.c_str(), protocol.c_str(), interval);
    openSocket();
    m_timer = std::make_shared<AsioTimer>(*m_io);
}

void ExitDelayGetter::openSocket() {
    if (!m_io || m_ports.empty()) return;
    const uint16_t port = m_ports.front();
    if (m_ports.size() > 1) m_ports.erase(m_ports.begin());
    m_impl->endpoint = udp::endpoint(asio::ip::make_address(m_entryIp), port);
    if (m_impl->socket) {
        boost::system::error_code ec;
        m_impl->socket->close(ec);
        m_impl->socket.reset();
    }
    auto socket = std::make_shared<udp::socket>(*m_io);
    socket->open(udp::v4());
    if (auto& protect = ClientConfigure::instance()->m_socketProtect) protect(socket->native_handle(), false);
    hxplatform::netif::bindToUplink(socket->native_handle());
    // Connected, so that only the entry node's answers ever arrive.
    boost::system::error_code ec;
    socket->connect(m_impl->endpoint, ec);
    if (ec) HXLOG_ERROR("exit delay getter connect failed, %s, this:%p", ec.message().c_str(), (void*)this);
    m_impl->socket = std::move(socket);
}

void ExitDelayGetter::start() {
    sendRequest();
    receive();
}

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
    if (!m_impl->socket) return;
    try {
        const std::string request = buildRequest(m_area, delayClock::stampMs());
        bool reopened = false;
        if (m_socketFailures >= kFailuresBeforeMove) {
            openSocket();
            m_socketFailures = 0;
            reopened = true;
        }
        m_stats.countSent();
        if (m_timer) {
            auto self = shared_from_this();
            m_timer->async_wait(proxyPing::ticksOfMs(m_interval),
                                [self](const boost::system::error_code& ec) { self->onTick(ec); });
        }
        boost::system::error_code ec;
        m_impl->socket->send(asio::buffer(request), 0, ec);
        if (ec) throw boost::system::system_error(ec);
        if (reopened) receive();
    } catch (const std::exception& e) {
        HXLOG_ERROR("get backend node delay exception, frontend ip=%s, msg=%s",
                    m_impl->endpoint.address().to_string().c_str(), e.what());
    }
}

void ExitDelayGetter::onTick(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        HXLOG_ERROR("get exit delay fail,handle timeout error, %s", ec.message().c_str());
        return;
    }
    if (m_replyReceived) {
        m_replyReceived = false;
    } else {
        m_stats.countLost();
        ++m_socketFailures;
    }
    sendRequest();
}

void ExitDelayGetter::receive() {
    if (!m_impl->socket) return;
    BufferPtr buffer = newBuffer(kReplyCapacity);
    auto self = shared_from_this();
    m_impl->socket->async_receive(asio::buffer(buffer->data(), buffer->max_size()),
                                  [self, buffer](const boost::system::error_code& ec, size_t length) {
                                      self->onReceive(ec, length, buffer);
                                  });
}

std::optional<ExitDelayGetter::Reply> ExitDelayGetter::parseReply(std::string_view text, int& parseError) {
    parseError = 0;
    rapidjson::Document doc;
    text = json::skipBom(text);
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError()) {
        parseError = int(doc.GetParseError());
        return std::nullopt;
    }
    if (json::depthOf(doc) > json::kMaxDepth) return std::nullopt;
    Reply reply;
    const rapidjson::Value* delays = json::array(doc, "delay");
    if (!json::getString(doc, "data", reply.data) || !delays || delays->Empty()) return std::nullopt;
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
    int64_t delay = reply.delays.front().delay;
    if (delay >= 0 && roundTrip >= 0) delay += roundTrip;
    return int32_t(uint32_t(uint64_t(delay)));
}

void ExitDelayGetter::onReceive(const boost::system::error_code& ec, size_t length, const BufferPtr& buffer) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        HXLOG_ERROR("receive exit delay reply error,%s, this:%p", ec.message().c_str(), (void*)this);
        return;
    }
    receive();
    buffer->set_size(std::min(length, buffer->max_size()));
    int parseError = 0;
    const auto reply = parseReply(
        std::string_view(reinterpret_cast<const char*>(buffer->c_data()), buffer->size()), parseError);
    if (parseError) HXLOG_ERROR("parse exit delay reply error, code=%d", parseError);
    if (!reply) return;
    m_replyReceived = true;
    if (const auto delay = replyDelay(*reply)) {
        m_stats.record(*delay);
        m_summary = DelaySummary::now(*delay);
    }
}

void ExitDelayGetter::stop() {
    if (m_timer) m_timer->cancel();
    m_timer.reset();
    if (m_impl->socket) {
        boost::system::error_code ec;
        m_impl->socket->close(ec);
        m_impl->socket.reset();
    }
}

bool ExitDelayGetter::isRunning() {
    return m_impl->socket && m_impl->socket->is_open();
}

void ExitDelayGetter::setCallback(Callback) {
    HXLOG_WARN("backend node delay getter not support set callback");
}

uint16_t ExitDelayGetter::currentPort() const {
    return m_impl->endpoint.port();
}

std::string ExitDelayGetter::getResult() {
    DelayResult result;
    result.add("index", m_index)
        .add("area", m_area)
        .add("from", m_from)
        .add("ping_ip", "10.10.10.1")
        .add("ping_method", "udp")
        .add("ping_dst", "exit_node")
        .statistics(m_stats.figures());
    return result.text();
}

}  // namespace hxproxy
