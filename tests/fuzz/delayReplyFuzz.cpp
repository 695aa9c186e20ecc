// The latency detectors' reply paths: the entry node's time-stamp echo, the
// exit-delay answer, the 21-byte in-tunnel echoes as the three detectors
// take them and the 40-byte marker echo of the target selection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/bufferManager.h"
#include "engine/delay/entryDelayDetector.h"
#include "engine/delay/exitDelayDetector.h"
#include "engine/delay/exitDelayGetter.h"
#include "engine/delay/gameDelayDetector.h"
#include "engine/delay/gameDetectionDstConnectivity.h"
#include "engine/delay/tunnelDetectionPoint.h"

namespace {

hxproxy::BufferPtr bufferOf(const uint8_t* data, size_t size) {
    auto buffer = hxproxy::newBuffer(uint32_t(size));
    buffer->write(data, size);
    return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte chooses the reply path and the rest is the reply. Empty input has nothing to
    // choose with.
    if (size < 1) return 0;
    const uint8_t* rest = data + 1;
    const size_t length = size - 1;
    // For example, a first byte of 0x06 gives 2, the in-tunnel echo path.
    switch (data[0] % 4) {
        case 0: {
            const char* reason = "";
            hxproxy::EntryDelayDetector::parseReply(rest, length, "10.0.0.1", reason);
            break;
        }
        case 1: {
            int error = 0;
            const auto reply = hxproxy::ExitDelayGetter::parseReply(
                std::string_view(reinterpret_cast<const char*>(rest), length), error);
            // The delay is computed only for a reply that parsed.
            if (reply) hxproxy::ExitDelayGetter::replyDelay(*reply);
            break;
        }
        case 2: {
            // The three detectors are static, so their state and samples carry over from run to
            // run.
            static auto exit = std::make_shared<hxproxy::ExitDelayDetector>(nullptr);
            static auto game = std::make_shared<hxproxy::GameDelayDetector>(nullptr);
            static auto point = std::make_shared<hxproxy::TunnelDetectionPoint>(nullptr);
            const auto buffer = bufferOf(rest, length);
            exit->send(buffer, {});
            game->send(buffer, {});
            point->send(buffer, {});
            // Once more than 2000 samples have gathered, the result computation runs over them.
            if (exit->statistics().samples().size() > 2000) exit->getResult();
            break;
        }
        default: {
            // A fresh connectivity test is made each run and started with a callback that does
            // nothing, before the marker echo is sent.
            auto test = std::make_shared<hxproxy::GameDetectionDstConnectivity>();
            test->start(nullptr, [](bool, const std::string&) {});
            test->send(bufferOf(rest, length), {});
            break;
        }
    }
    return 0;
}
