// The back end's answers reach the models as any JSON at all, and the cached user as any text: every
// initialiser, the cache parse, the failure answers and the request log must take them.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/KRNetwork/hxHttpRequestManager.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "app/Services/Api/lmUserManager.h"
#include "app/Services/Models/lmAccDetailModel.h"
#include "app/Services/Models/lmAccGlobalConfig.h"
#include "app/Services/Models/lmAccOtherInfo.h"
#include "app/Services/Models/lmAccUpNode.h"
#include "app/Services/Models/lmSplitFlow.h"
#include "app/Services/Models/lmUserInfoModel.h"

using namespace hxapp;

namespace {

// Builds every model type from the same value, whatever its shape. The one rule checked: when the
// value is not an object (an array or null), nested models still exist and keep their missing-key
// values, so app_no stays 0 and link_config.ipv4 and uid stay empty.
void feedModels(const QJsonValue& json) {
    LMAccDetailModel detail(json);
    LMAccGlobalConfig global(json);
    LMAccGlobalExtraAttr attr(json);
    LMAccOtherInfo other(json);
    AccCn2ConfigInfo cn2(json);
    FiveTupleConfig fiveTuple(json);
    LMSplitFlow split(json);
    LMAccUpNode node(json);
    LMAccPath path(json);
    LMAccelerateObjectGroup group(json);
    LMLinkConfig link(json);
    LMUserInfoModel user(json);
    // Nested models are always there, with their missing-key values when the key is absent.
    if (!json.isObject() && (detail.app_no != 0 || !detail.link_config.ipv4.empty() || !user.uid.empty()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    // Text that parses to neither an object nor an array, including text that does not parse at
    // all, becomes a null value, so the models are also fed null.
    QJsonValue json = doc.isObject()  ? QJsonValue(doc.object())
                      : doc.isArray() ? QJsonValue(doc.array())
                                      : QJsonValue();
    feedModels(json);
    // Feeding each member of an object as well reaches shapes one level down. For {"x":[1]}, the
    // models also receive the array [1].
    if (json.isObject())
        for (const QJsonValue& member : json.toObject()) feedModels(member);

    // The cache parse sees the raw text. A uid may only come out when that text was a JSON object.
    LMUserInfoModel cached = LMUserManager::modelFromCache(text);
    if (!doc.isObject() && !cached.uid.empty()) std::abort();

    auto raw = std::make_shared<HXHttpRawResponse>();
    // Odd sizes give status 400 and even sizes 200, so both outcomes are covered. The default
    // response must succeed exactly when the status is 200 and the body is an object.
    raw->statusCode = size % 2 ? 400 : 200;
    raw->body = text;
    std::optional<QJsonValue> body;
    // The body stays empty when the text did not parse, so the error handling also runs without a
    // body.
    if (!doc.isNull()) body = json;
    HXIOSHttpResponse response = HXHttpRequestManager::defaultResponse(raw, body);
    if (response.success != (raw->statusCode == 200 && doc.isObject())) std::abort();
    // When the 400 handling returns a replacement response, it must be a failure and carry a
    // non-empty error message.
    if (auto replaced = LMHttpRequestManager::handleResponseError(400, body, raw)) {
        if (replaced->success || !replaced->error || replaced->error->msg.empty()) std::abort();
    }
    std::optional<QJsonObject> parameters;
    if (doc.isObject()) parameters = doc.object();
    // Parameters are passed only for object bodies. In either case the log entry must start with
    // the url and parameters prefix.
    std::string entry = LMHttpRequestManager::logEntry(response, "https://h/p", parameters);
    if (entry.rfind("url: https://h/p,\n parameters: ", 0) != 0) std::abort();
    return 0;
}
