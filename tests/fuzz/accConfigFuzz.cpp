// Any divert document and any up-node answer reach the start configuration's assembly: it must build
// the two dictionaries without failing, and they must serialise.
#include <unistd.h>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/Services/Models/lmAccUpNode.h"
#include "app/Services/lmAccConfigManager.h"
#include "platform/appkit/nsUserDefaults.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static appkit::NSUserDefaults defaults("/tmp/hx-fuzz-acc-config-" + std::to_string(::getpid()) + ".json");
    std::string text(reinterpret_cast<const char*>(data), size);
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) parsed = text;

    // The defaults do not depend on the input, and making them reads the machine's serial number.
    static const hxapp::HXVPNConfigInfo defaultRecord = hxapp::LMAccConfigManager::makeDefaultVPNConfig(std::nullopt);
    hxapp::HXVPNConfigInfo record = defaultRecord;
    record.divertInfo = parsed;
    record.clientDivert = parsed;
    record.delay_detection = parsed;
    record.mutiTunnelConfig = parsed;
    record.multiLink = parsed;
    record.mutiZoneInfo = parsed;
    record.netCoreGlobalConfigInfo = parsed;
    record.hxproxy_game_config = parsed;
    record.isHotspotWifiMode = size % 2 == 0;
    auto [acc, cn2] = hxapp::LMAccConfigManager::buildHelperConfig(record, defaults);
    (void)acc.dump(-1, ' ', false, json::error_handler_t::replace);
    (void)cn2.dump(-1, ' ', false, json::error_handler_t::replace);

    QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    hxapp::LMAccUpNode node(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object()));
    (void)hxapp::LMAccConfigManager::upNodeDictionary(node).dump();
    return 0;
}
