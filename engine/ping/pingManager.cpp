#include "engine/ping/pingManager.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"
#include "engine/ping/connectivityDetection.h"

namespace proxyPing {

PingManager::PingManager(ResultCallback callback) : m_callback(std::move(callback)) {}

PingManager::PingManager(boost::shared_ptr<boost::asio::io_context> loop, ResultCallback callback)
    : m_callback(std::move(callback)), m_loop(std::move(loop)) {}

PingManager::~PingManager() {
    stop();
}

std::string PingManager::buildConnectivityConfig(const std::string& address,
                                                 const std::vector<uint16_t>& ports,
                                                 const std::string& protocol, bool isPublic) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    writer.StartObject();
    writer.Key("type");
    writer.String("connectivity");
    writer.Key("destAddress");
    writer.StartArray();
    writer.StartObject();
    writer.Key("ip");
    writer.String(address.data(), rapidjson::SizeType(address.size()));
    writer.Key("protocol");
    writer.String(protocol.data(), rapidjson::SizeType(protocol.size()));
    writer.Key("ports");
    writer.StartArray();
    for (uint16_t port : ports) writer.Uint(port);
    writer.EndArray();
    writer.Key("isPublic");
    writer.Bool(isPublic);
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    return std::string(out.GetString(), out.GetSize());
}

void PingManager::startPing(const std::string& request) {
    rapidjson::Document doc;
    std::string type;
    if (!hxproxy::json::parse(doc, request) || !doc.IsObject() ||
        !hxproxy::json::getString(doc, "type", type) || !hxproxy::json::array(doc, "destAddress")) {
        HXLOG_ERROR("ping config is wrong:%s", request.c_str());
        return;
    }
    if (type == "delay") return;
    if (type != "connectivity") {
        HXLOG_ERROR("unknow ping type:%s", type.c_str());
        return;
    }
    auto detection = std::make_shared<ConnectivityDetection>();
    // Weak: an owner that drops the manager without stopping it still
    // stops its detections through the destructor.
    std::weak_ptr<PingManager> weak = weak_from_this();
    detection->setCallback([weak](const std::string& result) {
        if (auto self = weak.lock()) self->onDetectionResult(result);
    });
    detection->start(request);
    m_detections.insert(detection);
}

bool PingManager::isFinished() {
    bool finished = true;
    for (const auto& detection : m_detections) finished = detection->isFinished() && finished;
    return finished;
}

void PingManager::stop() {
    m_stopped = true;
    for (const auto& detection : m_detections) detection->stop();
    m_detections.clear();
    m_callback = nullptr;
}

void PingManager::onDetectionResult(const std::string& result) {
    if (m_stopped) return;
    if (!m_loop) {
        deliver(result);
        return;
    }
    std::weak_ptr<PingManager> weak = weak_from_this();
    boost::asio::post(*m_loop, [weak, result] {
        if (auto self = weak.lock()) self->deliver(result);
    });
}

void PingManager::deliver(const std::string& result) {
    if (m_stopped || !m_callback) return;
    const auto callback = m_callback;
    callback(result);
}

}  // namespace proxyPing
