/*
 * Reads the initial configuration's extra attributes, all as text fields, through the lenient
 * readers, one model per array element. A missing list gives an empty vector.
 */
#include "app/Services/Models/lmAccGlobalConfig.h"

#include "app/Services/Models/jsonReader.h"

namespace hxapp {

using namespace json;

LMAccGlobalExtraAttr::LMAccGlobalExtraAttr(const QJsonValue& j)
    : key(text(j, "key")),
      client_version(text(j, "client_version")),
      name(text(j, "name")),
      value(text(j, "value")),
      desc(text(j, "desc")),
      client_channel(text(j, "client_channel")) {}

LMAccGlobalConfig::LMAccGlobalConfig(const QJsonValue& j)
    : global_extra_attr(modelArray<LMAccGlobalExtraAttr>(j, "global_extra_attr")) {}

}  // namespace hxapp
