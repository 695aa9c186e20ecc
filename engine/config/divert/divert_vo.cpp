/*
 * Validates a game's divert section and, only when it passes, keeps the divert RPC endpoint, the
 * data file paths, a deep copy of the game's root, the game id and the acc node. checkDivert picks
 * the rule set to check against, parseDivertRpc and parsePaths fill the optional fields, and parse
 * runs them in that order.
 */
#include "engine/config/divert/divert_vo.h"

#include <rapidjson/document.h>

#include "engine/common/json_util.h"
#include "engine/config/evalConfig.h"
#include "engine/config/path_policy.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

DivertVO::DivertVO() = default;

DivertVO::~DivertVO() = default;

bool DivertVO::checkDivert(const rapidjson::Value& root) {
    const rapidjson::Value* divert = json::member(root, "divert");
    if (!divert) return false;
    std::string confVersion;
    if (json::getString(divert, "confVersion", confVersion))
        HXLOG_INFO("config version:%s", confVersion.c_str());
    // A domain_name object takes precedence; apiVersion is looked at only when domain_name is
    // absent.
    if (json::object(divert, "domain_name")) return evalDomainName(root);
    const rapidjson::Value* apiVersion = json::member(divert, "apiVersion");
    if (apiVersion && apiVersion->IsString()) return evalDns(root);
    HXLOG_ERROR("divert config don't have apiVersion object");
    return false;
}

void DivertVO::parseDivertRpc(const rapidjson::Value& root) {
    const rapidjson::Value* rpc = json::object(root, "divertRpc");
    if (!rpc) {
        HXLOG_DEBUG("divert config not have the divertRpc object");
        return;
    }
    std::string address;
    // The endpoint is set only when address and port are both present. A half-given section leaves
    // both fields as they were, so on a new object hasDivertRpc stays false.
    if (!json::getString(rpc, "address", address)) {
        HXLOG_WARN("divertRpc config not have the address object");
        return;
    }
    uint32_t port = 0;
    if (!json::getUint(rpc, "port", port)) {
        HXLOG_WARN("divertRpc config not have the port object");
        return;
    }
    m_divertRpcAddress = address;
    m_divertRpcPort = static_cast<uint16_t>(port);
}

void DivertVO::parsePaths(const rapidjson::Value& root) {
    // The engine runs as root; a document may only name existing regular
    // files by absolute path.
    auto readPath = [&root](const char* key, std::string& field) {
        std::string path;
        if (!json::getString(root, key, path)) return;
        if (isReadableInputFile(path)) {
            // A refused path leaves the field as it was, which is empty on a new object.
            field = path;
        } else {
            HXLOG_WARN("divert config %s refused, not an absolute path to a regular file: %s", key,
                       path.c_str());
        }
    };
    readPath("mmdbPath", m_mmdbPath);
    readPath("geositePath", m_geositePath);
}

bool DivertVO::parse(const rapidjson::Value& root, uint32_t gameId,
                     const std::shared_ptr<AccNodeE>& accNode) {
    if (!checkDivert(root)) return false;
    // parseDivertRpc and parsePaths cannot make parse fail; their sections are optional.
    parseDivertRpc(root);
    parsePaths(root);

    auto copy = std::make_unique<rapidjson::Document>();
    // CopyFrom with the copy's own allocator makes a deep copy that does not depend on the
    // caller's document.
    copy->CopyFrom(root, copy->GetAllocator());
    m_root = std::move(copy);
    m_gameId = gameId;
    m_accNode = accNode;
    return true;
}

const rapidjson::Value* DivertVO::getCheckedRoot() const { return m_root.get(); }

}  // namespace hxproxy
