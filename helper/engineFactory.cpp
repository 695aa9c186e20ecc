/*
 * Builds the production engine factory, a callable that makes a socks5Client around the given
 * upload callback and points it at a management socket path captured by copy. It also derives that
 * path from the helper socket's directory.
 */
#include "helper/engineFactory.h"

#include <filesystem>

#include "engine/client/socks5Client.h"

namespace helper {

EngineFactory defaultEngineFactory(const std::string& managementSocketPath) {
    return
        [managementSocketPath](hxproxy::UploadCallback callback) -> std::shared_ptr<hxproxy::VpnClientBase> {
            auto client = std::make_shared<hxproxy::socks5Client>(std::move(callback));
            client->setManagementSocketPath(managementSocketPath);
            return client;
        };
}

std::string managementSocketBeside(const std::string& helperSocketPath) {
    std::filesystem::path dir = std::filesystem::path(helperSocketPath).parent_path();
    // A bare file name has an empty parent, so "helper.sock" gives "./management/management.sock".
    if (dir.empty()) dir = ".";
    return (dir / "management" / "management.sock").string();
}

}  // namespace helper
