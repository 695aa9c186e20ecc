// Brings a utun device up from a capture of the wanted settings: opens the
// first free unit, then runs the ifconfig/route commands and the DNS and
// proxy actions, keeping for each an undo step in a remove list that runs
// once when the device is torn down.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "engine/tun/exception.h"
#include "engine/tun/layer.h"
#include "engine/tun/mac/action.h"
#include "engine/tun/mac/tunBuilderSetup.h"
#include "engine/tun/tunBuilderCapture.h"

namespace hxproxy::TunMac {

class Setup : public TunBuilderSetup::Base {
public:
    HX_EXCEPTION(tun_mac_setup);
    using Ptr = RCPtr<Setup>;

    struct Config : public TunBuilderSetup::Config {
        std::string iface_name;
        Layer layer;
        bool prefix_mode = false;
    };

    // Bits selecting the form of one route command.
    enum : unsigned int {
        R_IPv6 = 1,
        R_IFACE = 2,
        R_IFACE_HINT = 4,
        R_ONLINK = 8,
        R_REJECT = 16,
        R_BLACKHOLE = 32,
    };

    // Reroute-gateway flags the set-up looks at.
    enum : unsigned int {
        RG_LOCAL = 0x4,
        RG_NO_DEFAULT_ROUTES = 0x10000,
    };

    ~Setup() override;

    int establish(const TunBuilderCapture& pull, TunBuilderSetup::Config* config, void* stop,
                  std::ostream& os, const std::string& unused) override;
    void destroy(std::ostream& os) override;

    static std::pair<RCPtr<Command>, RCPtr<Command>> route_commands(const std::string& address,
                                                                    int prefixLength,
                                                                    const std::string& gateway,
                                                                    const std::string& iface,
                                                                    unsigned int flags);
    static void add_route(const std::string& address, int prefixLength, const std::string& gateway,
                          const std::string& iface, unsigned int flags, ActionList& create,
                          ActionList& destroy);
    static void build_actions(const std::string& iface, const TunBuilderCapture& pull, ActionList& create,
                              ActionList& destroy, std::ostream& os);

    const RCPtr<ActionList>& remove_list() const { return m_removeList; }

private:
    RCPtr<ActionList> m_removeList;
};

}  // namespace hxproxy::TunMac
