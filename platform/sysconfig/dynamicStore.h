// Stand-in for the system's dynamic settings store: the same keys and
// dictionary values, kept in a file of the helper's state directory (written
// atomically, root only) so that saved entries survive a crash. The global
// network state keys are read from the kernel; the primary service's DNS
// setup is applied to the resolv.conf the store is pointed at.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysconfig/value.h"

namespace boost::asio {
class io_context;
}

namespace hxplatform::sysconfig {

struct StoreSettings {
    std::string stateDir = "/var/lib/hxaccel";
    std::string resolvConf = "/etc/resolv.conf";
};

// Process-wide settings of the store (tests point it at their own files).
void configure(const StoreSettings& settings);
StoreSettings currentSettings();

// A connection to the store, opened under a name.
class DynamicStore {
public:
    using Callback = std::function<void(const std::vector<std::string>& changedKeys)>;

    explicit DynamicStore(std::string name);
    ~DynamicStore();
    DynamicStore(const DynamicStore&) = delete;
    DynamicStore& operator=(const DynamicStore&) = delete;

    const std::string& name() const { return m_name; }

    std::optional<Value> copyValue(const std::string& key);
    bool setValue(const std::string& key, const Dict& value);
    bool removeValue(const std::string& key);
    bool notifyValue(const std::string& key);

    // Change notifications for `keys`, delivered by posting `callback` into
    // `loop` (the watching thread's run loop).
    bool setNotificationKeys(const std::vector<std::string>& keys, boost::asio::io_context& loop,
                             Callback callback);

private:
    std::string m_name;
    int m_subscription = -1;
};

}  // namespace hxplatform::sysconfig
