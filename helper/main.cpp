// Entry of the privileged helper: serves the application's remote calls until
// nobody needs it any more.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/http/superProxyStart.h"
#include "engine/tun/client/tunMacClient.h"
#include "engine/tun/mac/macDns.h"
#include "helper/engineFactory.h"
#include "helper/helperInfoPlist.h"
#include "helper/helperLog.h"
#include "helper/helperSettings.h"
#include "helper/processSetup.h"
#include "helper/proxyConfigHelper.h"
#include "platform/cli/helpFlag.h"
#include "platform/launchd/launchd.h"

// The application reads the version of a helper file from this section.
[[gnu::used, gnu::section(".hx_info_plist")]] const auto kInfoPlist = helper::kInfoPlistBytes;

int main(int argc, char** argv) {
    helper::useProgramInfoPlist(kInfoPlist.data());
    if (hxplatform::cli::asksForHelp(argc, argv)) return hxplatform::cli::printUsage(helper::helperUsage().c_str());
    helper::HelperSettings settings;
    std::string error;
    if (!helper::parseHelperSettings(std::vector<std::string>(argv + 1, argv + argc), settings, error)) {
        std::fprintf(stderr, "%s\n%s", error.c_str(), helper::helperUsage().c_str());
        return 2;
    }
    // A caller that goes away mid-reply must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    helper::setUpProcess(settings);
    // A run killed while connected left the system's DNS overridden; the
    // values saved in the store go back before anything else happens (the
    // tun device, and its routes, died with that process).
    if (hxproxy::MacDNS().resetdns())
        helper::helperLog("rqk-helper: restored the DNS settings a previous run left");
    // Nothing may take that run's HTTP-filter configuration for a live one.
    if (hxproxy::SuperProxyStart::removeLeftConfig())
        helper::helperLog("rqk-helper: removed the HTTP-filter configuration a previous run left");
    // Nor may a sharing run's LAN alias and IP forwarding outlive it.
    if (hxproxy::TunMac::restoreLeftSharing())
        helper::helperLog("rqk-helper: restored the IP forwarding and LAN alias a previous sharing run left");

    helper::ProxyConfigHelper service(
        settings, helper::defaultEngineFactory(helper::managementSocketBeside(settings.socketPath)));
    if (!service.open(hxplatform::launchd::activationSocket(), error)) {
        helper::helperLog("rqk-helper: cannot listen: %s", error.c_str());
        return 1;
    }
    service.runResume();
    if (!service.engineStopped()) {
        // The engine's thread still uses what tearing down would free.
        std::fflush(stderr);
        std::_Exit(0);
    }
    return 0;
}
