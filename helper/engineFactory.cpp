#include "helper/engineFactory.h"

#include "engine/client/socks5Client.h"

namespace helper {

EngineFactory defaultEngineFactory() {
    return [](hxproxy::UploadCallback callback) -> std::shared_ptr<hxproxy::VpnClientBase> {
        return std::make_shared<hxproxy::socks5Client>(std::move(callback));
    };
}

}  // namespace helper
