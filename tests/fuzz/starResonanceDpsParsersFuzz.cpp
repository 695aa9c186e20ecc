// The damage meter's five parsers and its message-list and frame entry
// points: the first byte picks one, the rest is its input. Known players and
// a summon owner are set up so that hits and heals reach the statistics; the
// report must stay valid JSON.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/config/game/star_resonance/dps/star_resonance_dps_vo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto service = std::make_shared<hxproxy::StarResonanceDpsService>();
    service->addPlayerInfo(1001, "Alice");
    service->addPlayerInfo(1002, "Bob");
    service->addSummonOwnerMap(5001, 1002);
    const hxproxy::ByteSpan input(data + 1, size - 1);
    switch (data[0] % 8) {
        case 0:
            service->scanForIdentityUniversalLastA(input);
            break;
        case 1:
            service->scanForIdentityUniversalLastB(input);
            break;
        case 2:
            service->parseSummonID(input);
            break;
        case 3:
            service->parsePlayerDPS(input);
            break;
        case 4:
            service->parsePlayerHPS(input);
            break;
        case 5:
            service->processPayload(input);
            break;
        case 6:
            service->handlePayload(input);
            break;
        default:
            service->processCompressed(input);
            break;
    }
    // Every name learnt must be clean text.
    for (uint64_t id : {uint64_t(1001), uint64_t(1002)}) {
        if (!hxproxy::isCleanName(service->getPlayerInfo(id))) std::abort();
    }
    const std::string json = service->getDpsInfo();
    if (!json.empty()) {
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
        if (doc.HasParseError()) std::abort();
    }
    return 0;
}
