#include "helper/processSetup.h"

#include "engine/common/publicDns.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/http/superProxyStart.h"
#include "helper/helperLog.h"
#include "platform/programs/programWait.h"
#include "platform/sysconfig/dynamicStore.h"
#include "platform/xpc/xpcListener.h"

namespace helper {

void setUpProcess(const HelperSettings& settings) {
    hxplatform::xpc::setLogSink([](const std::string& line) { helperLog("rqk-helper: %s", line.c_str()); });
    hxplatform::sysconfig::configure({settings.stateDir, settings.resolvConf});
    hxproxy::setPublicDnsServers(settings.domesticDns, settings.overseasDns);
    hxplatform::programs::setCommandTimeout(settings.commandTimeout);
    // The only directory a start document's session file may be written to.
    hxproxy::ConfigManagerAgg::instance()->setStateDirectory(settings.stateDir);
    // The only directory whose used domain lists the dispatchers may delete.
    dispatcher::DefaultDispatcher::setDataDirectory(settings.stateDir);
    // The HTTP-filter service, run beside the helper, reads its configuration there.
    hxproxy::SuperProxyStart::setServiceDirectory(settings.stateDir);
}

}  // namespace helper
