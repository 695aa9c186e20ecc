// The "delay_detection" section of the start document, the runtime bypass
// configuration and the final document built from stored result texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/config/config_manager_agg.h"
#include "engine/delay/delayDetectionConf.h"
#include "engine/delay/delayDetectionResult.h"
#include "engine/delay/gameCustomConf.h"
#include "tests/support/startDocument.h"

namespace {

constexpr uint32_t kGame = 7;

// Registers game 7 once in the shared configuration manager. The static result makes later runs
// reuse it, and a failed registration aborts every run.
bool registerGame() {
    return hxproxy::ConfigManagerAgg::instance()->parse(hxtest::clientStartDocument(kGame, 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool registered = registerGame();
    if (!registered) std::abort();
    const std::string text(reinterpret_cast<const char*>(data), size);

    hxproxy::DelayDetectionConf conf;
    if (conf.parse(text)) {
        for (const auto& area : conf.getAreas()) {
            for (const auto& ip : area.detectionIps) {
                // After a successful parse, every detection address kept in an area must pass the
                // validity check.
                if (!hxproxy::DelayDetectionConf::isValidDetectionIp(ip)) std::abort();
            }
            const size_t before = area.detectionIps.size();
            // Tries to erase every address of the area. An area that had three addresses must
            // still keep at least one.
            for (const auto& ip : area.detectionIps) conf.eraseDetectionIp(area.tag, ip);
            // An area never loses its last detection point.
            if (before > 0 && conf.getArea(area.tag).detectionIps.empty()) std::abort();
        }
    }

    hxproxy::GameCustomConf custom(kGame);
    // Whatever the text, parse's result must match isValid afterwards.
    if (custom.parse(text) != custom.isValid()) std::abort();

    hxproxy::DelayDetectionResult result;
    // The text is stored as a gateway result and as a tunnel-entry result next to "{}".
    result.gateway = {text};
    result.tunnelEntry = {text, "{}"};
    const std::string document = result.build(false, false);
    // The built document must start with the client_delay array, and building must leave the
    // result empty.
    if (document.rfind("{\"client_delay\":[", 0) != 0 || !result.empty()) std::abort();
    return 0;
}
