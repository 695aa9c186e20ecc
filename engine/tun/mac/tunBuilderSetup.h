// What a platform's tun set-up offers the tun client: establish a device
// from a capture of the wanted settings, and (as a destructor) undo it.
#pragma once

#include <ostream>
#include <string>

#include "engine/common/rc.h"
#include "engine/tun/mac/action.h"
#include "engine/tun/tunBuilderCapture.h"

namespace hxproxy::TunBuilderSetup {

struct Config {
    virtual ~Config() = default;
};

class Base : public DestructorBase {
public:
    using Ptr = RCPtr<Base>;

    // Answers the device's file descriptor, which the caller then owns.
    virtual int establish(const TunBuilderCapture& pull, Config* config, void* stop, std::ostream& os,
                          const std::string& unused) = 0;
};

// Makes the set-up objects of a tun client (tests hand their own).
struct Factory {
    virtual Base::Ptr new_setup_obj() = 0;
    virtual ~Factory() = default;
};

}  // namespace hxproxy::TunBuilderSetup
