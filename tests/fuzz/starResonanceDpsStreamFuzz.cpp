// The damage meter's per-connection stream handling: the input is cut into
// reads by its own bytes (a length byte, then that many bytes), fed to one
// connection's pending data, and the report must stay valid JSON. A closed
// connection starts over as a new one.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/common/bufferManager.h"
#include "engine/config/game/star_resonance/dps/star_resonance_dps_vo.h"

namespace {

using hxproxy::StarResonanceDpsService;

void checkReport(const StarResonanceDpsService& service) {
    const std::string json = service.getDpsInfo();
    if (json.empty()) return;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) std::abort();
    for (const auto& record : doc["dmgInfo"].GetArray()) {
        const int percent = record["damagePercent"].GetInt();
        if (percent < 0 || percent > 100) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto service = std::make_shared<StarResonanceDpsService>();
    // Ids the corpus names, so that hits can count.
    service->addPlayerInfo(1001, "Alice");
    service->addPlayerInfo(1002, "Bob");
    StarResonanceDpsService::SocketInfo info;
    uint64_t now = 0;
    size_t pos = 0;
    while (pos < size) {
        const size_t length = std::min<size_t>(size - pos - 1, data[pos] + 1u);
        ++pos;
        auto read = hxproxy::newFrameBuffer();
        read->write(data + pos, std::min(length, read->max_size()));
        pos += length;
        now += 1000;
        const size_t readCapacity = read->capacity();
        const auto verdict = service->consumeRead(info, std::move(read), now);
        const size_t pending = info.cache ? info.cache->size() : 0;
        if (verdict == StarResonanceDpsService::ReadVerdict::kClose) {
            info = StarResonanceDpsService::SocketInfo();
            continue;
        }
        // Verified data waits for the rest of one frame, or for eleven reads
        // behind an undecodable head; unverified data is closed past its cap.
        const size_t bound = info.verified ? StarResonanceDpsService::kMaxFrameLength + 12 * readCapacity
                                           : StarResonanceDpsService::kMaxUnverifiedCache;
        if (pending > bound) std::abort();
    }
    checkReport(*service);
    return 0;
}
