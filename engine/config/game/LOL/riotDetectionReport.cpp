/*
 * Builds the JSON delay report the Riot detectors upload, and picks the running Riot game
 * detection for a newly seen area. The report parses each rule's record text first and only then
 * writes one object holding the records, the reporting identity, the game and the delay.
 */
#include "engine/config/game/LOL/riotDetectionReport.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vector>

#include "engine/common/json_util.h"
#include "engine/flow/reportIdentity.h"
#include "engine/flow/riotGameDetection.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

void writeText(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text) {
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace

std::string riotDetectionReport(std::initializer_list<ReportedPackets> packets, uint32_t gameId,
                                const std::string& trueType, const std::string& divertType, int32_t delay) {
    // All record texts are parsed before writing starts, so a text that is not an array leaves no
    // half-written report, only an empty result.
    std::vector<rapidjson::Document> documents(packets.size());
    auto document = documents.begin();
    for (const ReportedPackets& entry : packets) {
        if (!json::parseRaw(*document, entry.records) || !document->IsArray()) {
            HXLOG_ERROR("is not an array");
            return {};
        }
        ++document;
    }
    const ReportIdentity identity = ReportIdentity::current();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    document = documents.begin();
    for (const ReportedPackets& entry : packets) {
        // Each key is followed by its parsed array, written back out through Accept in the order
        // the entries were given.
        writer.Key(entry.key);
        (document++)->Accept(writer);
    }
    writer.Key("product_line");
    writeText(writer, identity.productLine);
    writer.Key("game_id");
    writer.Uint(gameId);
    writer.Key("game_area");
    writeText(writer, trueType);
    writer.Key("current_game_area");
    writeText(writer, divertType);
    writer.Key("delay");
    writer.Int(delay);
    writer.Key("user_name");
    writeText(writer, identity.userName);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

RiotGameDetection* riotDetectionFor(bool enabled, const std::string& area) {
    RiotGameDetection* riot = enabled ? RiotGameDetection::current() : nullptr;
    // Returning null for the area already being measured keeps a repeated area from restarting its
    // measurement; any other running measurement is finished before the detection is handed back.
    if (!riot || riot->getRiotDetectionArea() == area) return nullptr;
    if (riot->isRiotGameDetectionStarted()) riot->finishRiotGameDetection();
    return riot;
}

}  // namespace hxproxy
