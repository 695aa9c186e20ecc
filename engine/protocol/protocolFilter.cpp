#include "engine/protocol/protocolFilter.h"

#include <boost/asio/io_context.hpp>

#include "engine/config/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

void ProtocolFilter::initial(uint32_t gameId, const std::string&, boost::shared_ptr<boost::asio::io_context> io) {
    HXLOG_INFO("protocol filter initial the config, game id:%d", gameId);
    m_io = std::move(io);
}

std::string ProtocolFilter::match(const BufferPtr&, uint32_t) { return {}; }

std::string ProtocolFilter::getAction(const std::string&) { return {}; }

void ProtocolFilter::setDelayCamouflage(uint32_t gameId, const std::string& operations) {
    rapidjson::Document doc;
    const rapidjson::Value* list = json::parse(doc, operations) ? json::member(&doc, "operations") : nullptr;
    if (!list || !list->IsArray()) {
        HXLOG_ERROR("set delay camouflage parameter illegal %s", operations.c_str());
        return;
    }
    for (const auto& op : list->GetArray()) {
        const rapidjson::Value* type = json::member(op, "type");
        if (!type || !type->IsString() || std::string(type->GetString()) != "setDelayCamouflage") continue;
        const rapidjson::Value* value = json::member(op, "value");
        const rapidjson::Value* open = json::member(op, "isOpen");
        if (!open) open = json::member(value, "isOpen");
        if (!value || !open || !open->IsBool()) {
            HXLOG_ERROR("set delay camouflage parameter illegal %s", operations.c_str());
            return;
        }
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value->Accept(writer);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_delayCamouflage[gameId] = DelayCamouflage{std::string(buffer.GetString(), buffer.GetSize()), open->GetBool()};
        return;
    }
}

std::string ProtocolFilter::getDelayCamouflage(uint32_t gameId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_delayCamouflage.find(gameId);
    return it == m_delayCamouflage.end() ? std::string() : it->second.value;
}

bool ProtocolFilter::isDelayCamouflageOpen(uint32_t gameId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_delayCamouflage.find(gameId);
    return it != m_delayCamouflage.end() && it->second.open;
}

}  // namespace hxproxy
