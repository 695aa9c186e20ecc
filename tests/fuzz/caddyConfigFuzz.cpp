// Builds the HTTP-filter service's configuration from arbitrary divert
// documents; whatever is built must parse again.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/http/superProxyStart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hxproxy::SuperProxyStart service;
    service.m_upstreamPort = 49252;
    service.m_listenPort = 49253;
    if (service.initCaddyConfig(std::string(reinterpret_cast<const char*>(data), size))) {
        rapidjson::Document doc;
        doc.Parse(service.configText().c_str());
        if (doc.HasParseError()) std::abort();
    }
    return 0;
}
