// The packet filter's runtime operations: five-tuple rules added and removed,
// address lists routed to a tag, and the DNS changes, while the game runs.
#include <rapidjson/document.h>

#include "engine/common/json_util.h"
#include "engine/divert/packetFilter.h"
#include "engine/divert/quintupleRouteManager.h"
#include "engine/divert/routeManager.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

using rapidjson::Value;

// Same rule as in the config reader: only values that IsUint64 accepts are read, and out is left
// alone otherwise.
bool readUnsignedField(const Value& obj, const char* name, uint64_t& out) {
    const Value* v = json::member(obj, name);
    if (!v || !v->IsUint64()) return false;
    out = v->GetUint64();
    return true;
}

}  // namespace

// Text that fails to parse or is not an object is ignored without a log. Only operations of type
// "divert" with a "value" are handled, and unknown options are skipped silently.
void PacketFilter::processOperations(const std::string& text) {
    rapidjson::Document doc;
    if (!json::parse(doc, text) || !doc.IsObject()) return;
    const Value* operations = json::array(doc, "operations");
    if (!operations) return;
    for (const Value& operation : operations->GetArray()) {
        const Value* value = json::member(operation, "value");
        // Operations are applied in array order, so a later "delete" can undo an earlier "add" in
        // the same text.
        if (!value || !json::stringEquals(json::member(operation, "type"), "divert")) continue;
        std::string option;
        if (!json::getString(value, "option", option)) {
            HXLOG_ERROR("divert option do not have option:%s", text.c_str());
            continue;
        }
        if (option == "add" || option == "delete") {
            processDivertOption(*value, option == "add");
        } else if (option == "changeDNSRequest" || option == "changeDNSResponse") {
            changeDomain(*value, option == "changeDNSRequest");
        } else if (option == "host") {
            changeHosts(*value);
        } else if (option == "ip") {
            processIpOption(*value);
        }
    }
}

// Unlike addTuple, the priority comes from computePriority, and no domain or exclusive fields are
// read. A delete builds the rule the same way, so it must repeat the fields of the rule it
// removes.
void PacketFilter::processDivertOption(const Value& value, bool add) {
    QuintupleRoute rule;  // exclusiveAction 2, isGame 0
    if (!json::getString(value, "outTag", rule.outTag)) return;
    json::getString(value, "mOutTag", rule.outTag);
    uint64_t number = 0;
    if (!readUnsignedField(value, "protocol", number)) return;
    rule.protocol = static_cast<uint8_t>(number);
    json::getString(value, "srcIp", rule.srcIp);
    if (readUnsignedField(value, "srcPort", number)) rule.srcPort = static_cast<uint16_t>(number);
    json::getString(value, "destIp", rule.destIp);
    if (readUnsignedField(value, "destPort", number)) rule.destPort = static_cast<uint16_t>(number);
    rule.computePriority();
    // The rule is fully parsed before the manager is checked. Without a manager both options do
    // nothing and log nothing.
    if (!m_quintupleRouteManager) return;
    if (add) {
        m_quintupleRouteManager->addRoute(rule);
        HXLOG_DEBUG("add port:%d outtag:%s", rule.destPort, rule.outTag.c_str());
    } else {
        m_quintupleRouteManager->deleteRoute(rule);
        HXLOG_DEBUG("delete port:%d outtag:%s", rule.destPort, rule.outTag.c_str());
    }
}

// Entries route to "local" unless a string "outTag" is given. Non-strings and empty strings are
// skipped before addRoute is called.
void PacketFilter::processIpOption(const Value& value) {
    const Value* list = json::array(value, "ip");
    if (!list) return;
    std::string tag = "local";
    json::getString(value, "outTag", tag);
    for (const Value& element : list->GetArray()) {
        if (!element.IsString() || element.GetStringLength() == 0) continue;
        const std::string key = json::str(element);
        // One bad text must not stop the list, nor the operations after it.
        try {
            m_routeManager->addRoute(key, tag);
        } catch (const std::exception& e) {
            HXLOG_WARN("divert ip %s to %s refused: %s", key.c_str(), tag.c_str(), e.what());
        }
    }
}

}  // namespace hxproxy
