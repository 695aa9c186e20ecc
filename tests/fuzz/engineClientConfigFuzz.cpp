// Arbitrary bytes as the start document into the engine client's own pass
// and its document helpers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static hxproxy::socks5Client client(nullptr);
    std::string text(reinterpret_cast<const char*>(data), size);
    client.parseConfig(text);
    client.applyRedirectConfig(text);
    client.makeMultiNetLinkConfig(text);
    client.applyVip4Address(text);
    hxproxy::ClientConfigure::instance()->reset();
    return 0;
}
