/*
 * Turns tunnel-device outcomes into client events. tunErrorCode reads the "errno" of a JSON report
 * and maps it to an event code. tunError copies a buffer into text, maps it and uploads code and
 * text as a message. The other two functions upload events for all games. Each upload is skipped
 * when the delegator is null.
 */
#include "engine/session/controlEvents.h"

#include <rapidjson/document.h>

#include "engine/flow/clientSessionDelegator.h"
#include "engine/common/json_util.h"

namespace hxproxy::controlEvents {

namespace {

// Fallback code for any report that cannot be read and for any errno that has no mapping.
constexpr uint32_t kConfigFailed = 201009;

}  // namespace

uint32_t tunErrorCode(const std::string& report, ErrnoTable table) {
    rapidjson::Document doc;
    int32_t errorNumber = 0;
    // Empty text, text that does not parse, a root that is not an object, or an "errno" that
    // getInt does not return all give the fallback; for example "{}" gives 201009.
    if (report.empty() || !json::parse(doc, report) || !doc.IsObject() ||
        !json::getInt(doc, "errno", errorNumber))
        return kConfigFailed;
    switch (errorNumber) {
        case 18:
            return 201004;
        case 19:
            return 201023;
        case -62:
            // The last two errno values map only under ErrnoTable::full; under the hop table they
            // fall back, so errno -62 with hop gives 201009.
            return table == ErrnoTable::full ? 201027 : kConfigFailed;
        case -12:
            return table == ErrnoTable::full ? 201028 : kConfigFailed;
        default:
            return kConfigFailed;
    }
}

void tunConnected(clientSessionDelegator* delegator) {
    if (delegator) delegator->uploadEvent(0, "CONNECTED", kAllGames, "", "");
}

void tunError(clientSessionDelegator* delegator, const BufferPtr& report, ErrnoTable table) {
    std::string text;
    // A null buffer leaves the text empty, which maps to the fallback code; the message is
    // uploaded even when the text does not parse.
    if (report) text.assign(reinterpret_cast<const char*>(report->c_data()), report->size());
    const uint32_t code = tunErrorCode(text, table);
    if (delegator) delegator->uploadMessage(code, "CONFIG_VPN_FAILED", text);
}

void reportStatus(clientSessionDelegator* delegator, uint32_t code, const std::string& eventName) {
    if (delegator) delegator->uploadEvent(code, eventName, kAllGames, "", "");
}

}  // namespace hxproxy::controlEvents
