/*
 * Reads the split-flow answer's four keys from JSON: two as text, geo_site_info as a list of
 * strings and status as an integer.
 */
#include "app/Services/Models/lmSplitFlow.h"

#include "app/Services/Models/jsonReader.h"

namespace hxapp {

using namespace json;

LMSplitFlow::LMSplitFlow(const QJsonValue& j)
    : conf_version(text(j, "conf_version")),
      geo_site_info(textArray(j, "geo_site_info")),
      split_flow(text(j, "split_flow")),
      status(int64(j, "status")) {}

}  // namespace hxapp
