// Network namespaces for tests: uniquely named, joined by veth pairs, and
// removed in tear-down (also stale ones left by a crashed earlier run).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hxtest {

class NetNamespace {
public:
    explicit NetNamespace(std::string name);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return m_name; }

    // Runs a program inside the namespace (ip -n for ip, else ip netns exec),
    // no shell; its output, or an exception when it fails.
    std::string exec(const std::vector<std::string>& argv) const;
    // Sets a kernel setting of the namespace ("net.ipv4.ip_forward", "1")
    // without starting a program; throws when the kernel refuses it.
    void sysctl(const std::string& key, const std::string& value) const;

    // Runs fn on a new thread that has joined the namespace; returns when fn does.
    void run(const std::function<void()>& fn) const;

    // Moves the calling thread into the namespace for the guard's lifetime.
    class Enter {
    public:
        explicit Enter(const NetNamespace& ns);
        ~Enter();

    private:
        int m_previous = -1;
    };

private:
    std::string m_name;
};

struct VethPair {
    std::string nameA, nameB;  // interface names inside the two namespaces
    std::string addrA, addrB;  // IPv4 addresses without prefix length
};

// A namespace named after this process (so a later run can tell it is stale).
std::unique_ptr<NetNamespace> uniqueNamespace();
// Joins two namespaces with veth<n>a/veth<n>b in 10.234.<n>.0/24, n in 1..250.
VethPair linkNamespaces(const NetNamespace& a, const NetNamespace& b, int n);

// Fixture: namespaces and links created by a test die with it.
class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    NetNamespace& addNamespace();
    // Joins two namespaces with a veth pair in 10.234.<n>.0/24 (n counts links).
    VethPair link(const NetNamespace& a, const NetNamespace& b);

private:
    std::vector<std::unique_ptr<NetNamespace>> m_namespaces;
    int m_links = 0;
};

// Deletes namespaces of our prefix whose creating process is gone.
void removeStaleNamespaces();

}  // namespace hxtest
