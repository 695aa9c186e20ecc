#include "helper/engineFactory.h"

#include "engine/client/socks5Client.h"

namespace helper {

EngineFactory defaultEngineFactory(const std::string& managementSocketPath) {
    return [managementSocketPath](hxproxy::UploadCallback callback) -> std::shared_ptr<hxproxy::VpnClientBase> {
        auto client = std::make_shared<hxproxy::socks5Client>(std::move(callback));
        client->setManagementSocketPath(managementSocketPath);
        return client;
    };
}

std::string managementSocketBeside(const std::string& helperSocketPath) {
    size_t slash = helperSocketPath.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : helperSocketPath.substr(0, slash);
    if (dir.empty()) dir = "/";
    return dir + "/management/management.sock";
}

}  // namespace helper
