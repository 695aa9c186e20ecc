/*
 * Creates, configures and deletes network namespaces for tests, and joins them with veth pairs.
 * Work that must happen inside a namespace either starts a program through ip or, for in-process
 * work, runs on a short-lived thread that switches into the namespace with setns, so the calling
 * thread never changes namespace. Names carry the creating process id, which lets
 * removeStaleNamespaces delete what a dead run left behind. The NetnsTest fixture owns its
 * namespaces and numbers its links, so both disappear at tear-down.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/sysctl/sysctl.h"
#include "tests/support/command.h"

namespace hxtest {

namespace {
// Shared by uniqueNamespace and removeStaleNamespaces; only names with this prefix are ever
// deleted as stale.
constexpr const char* kPrefix = "hxt-";
// Process-wide, so two namespaces made by one process never share a name.
std::atomic<int> g_counter{0};

std::string netnsPath(const std::string& name) {
    return "/var/run/netns/" + name;
}

int openNamespace(const std::string& name) {
    int fd = open(netnsPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open namespace " + name + ": " + strerror(errno));
    return fd;
}
// The kernel marks a veth end running (carrier) some time after it is set up,
// later still under load; code that picks interfaces by IFF_RUNNING must not
// race that.
void waitRunning(const NetNamespace& ns, const std::string& interface) {
    // SIOCGIFFLAGS looks the interface up in the calling thread's namespace, so the polling runs
    // on a thread inside ns.
    ns.run([&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool running = false;
        while (true) {
            ifreq request{};
            std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
            // Polls every 2 ms for up to 10 s; a failing ioctl counts as not running and is
            // retried until the deadline.
            running = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING);
            if (running || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        close(fd);
        if (!running) throw std::runtime_error(interface + " in " + ns.name() + " never became running");
    });
}
}  // namespace

NetNamespace::NetNamespace(std::string name) : m_name(std::move(name)) {
    runChecked({"ip", "netns", "add", m_name});
    // In-process: hundreds of namespaces are made in a test run, and two
    // programs each cost more than the namespace.
    run([] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        // The comma expression sets IFF_UP in the flags just read, then writes them back, so no
        // other flag of lo changes.
        const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        // errno is saved before close, which could overwrite it.
        const int error = errno;
        if (fd >= 0) close(fd);
        if (!up) throw std::runtime_error(std::string("cannot bring lo up: ") + strerror(error));
    });
    // Unprivileged ICMP echo sockets for every group, inside this namespace only.
    sysctl("net.ipv4.ping_group_range", "0 2147483647");
}

NetNamespace::~NetNamespace() {
    // runCommand rather than runChecked: a failed deletion is ignored, so the destructor never
    // throws.
    runCommand({"ip", "netns", "del", m_name});
}

std::string NetNamespace::exec(const std::vector<std::string>& argv) const {
    if (argv.empty()) throw std::invalid_argument("no program to run in " + m_name);
    // ip joins the namespace itself: one program started instead of two.
    std::vector<std::string> full = argv[0] == "ip"
                                        ? std::vector<std::string>{"ip", "-n", m_name}
                                        : std::vector<std::string>{"ip", "netns", "exec", m_name, argv[0]};
    full.insert(full.end(), argv.begin() + 1, argv.end());
    // ip complains on its error stream when another test's namespace goes
    // away while it names the peers of links; that says nothing about this
    // namespace and must not turn up in a snapshot of it.
    std::string output = runChecked(full);
    static const std::string kNoise = "Error: Peer netns reference is invalid.\n";
    // Only a whole line equal to the message is removed; a match in the middle of a line is
    // skipped over. After an erase the search restarts at the same position, so consecutive copies
    // are all removed.
    for (size_t at = output.find(kNoise); at != std::string::npos; at = output.find(kNoise, at))
        if (at == 0 || output[at - 1] == '\n')
            output.erase(at, kNoise.size());
        else
            at += kNoise.size();
    return output;
}

void NetNamespace::sysctl(const std::string& key, const std::string& value) const {
    // The net settings under /proc/sys are those of the opening thread's namespace.
    run([&] {
        if (!hxplatform::sysctl::writeString(key, value))
            throw std::runtime_error("sysctl " + key + "=" + value + ": " + strerror(errno));
    });
}

// setns changes only the calling thread, so the work runs on a fresh thread that then ends; an
// exception thrown by fn is carried back and rethrown on the caller's thread.
void NetNamespace::run(const std::function<void()>& fn) const {
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            Enter guard(*this);
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    });
    worker.join();
    if (error) std::rethrow_exception(error);
}

NetNamespace::Enter::Enter(const NetNamespace& ns) {
    // The thread's current namespace is opened first so the destructor can return to it; if this
    // open fails, m_previous stays negative and the destructor leaves the thread where it is.
    m_previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = openNamespace(ns.name());
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    if (rc != 0) throw std::runtime_error("setns " + ns.name() + ": " + strerror(errno));
}

NetNamespace::Enter::~Enter() {
    if (m_previous >= 0) {
        setns(m_previous, CLONE_NEWNET);
        close(m_previous);
    }
}

void removeStaleNamespaces() {
    DIR* dir = opendir("/var/run/netns");
    if (!dir) return;
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind(kPrefix, 0) != 0) continue;
        // hxt-<pid>-<n>
        pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + strlen(kPrefix)));
        // kill with signal 0 only probes; ESRCH means no such process, while any other failure,
        // such as EPERM, means the process exists and its namespace is kept.
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    closedir(dir);
    for (const auto& name : stale) runCommand({"ip", "netns", "del", name});
}

void NetnsTest::SetUp() {
    // The skip is decided before stale namespaces are removed, since removing them needs root as
    // well.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    removeStaleNamespaces();
}

void NetnsTest::TearDown() {
    // Destroying each NetNamespace runs ip netns del for it, which also removes the veth ends
    // inside it.
    m_namespaces.clear();
}

std::unique_ptr<NetNamespace> uniqueNamespace() {
    return std::make_unique<NetNamespace>(std::string(kPrefix) + std::to_string(getpid()) + "-" +
                                          std::to_string(g_counter++));
}

VethPair linkNamespaces(const NetNamespace& a, const NetNamespace& b, int n) {
    if (n < 1 || n > 250) throw std::runtime_error("link number out of range");
    VethPair pair;
    pair.nameA = "veth" + std::to_string(n) + "a";
    pair.nameB = "veth" + std::to_string(n) + "b";
    pair.addrA = "10.234." + std::to_string(n) + ".1";
    pair.addrB = "10.234." + std::to_string(n) + ".2";
    // Run from the test's own namespace, placing each end of the pair directly into its namespace
    // with a single command.
    runChecked({"ip", "link", "add", "name", pair.nameA, "netns", a.name(), "type", "veth", "peer", "name",
                pair.nameB, "netns", b.name()});
    a.exec({"ip", "addr", "add", pair.addrA + "/24", "dev", pair.nameA});
    b.exec({"ip", "addr", "add", pair.addrB + "/24", "dev", pair.nameB});
    a.exec({"ip", "link", "set", pair.nameA, "up"});
    b.exec({"ip", "link", "set", pair.nameB, "up"});
    // Both ends must report carrier before returning, so the caller can use the link at once.
    waitRunning(a, pair.nameA);
    waitRunning(b, pair.nameB);
    return pair;
}

NetNamespace& NetnsTest::addNamespace() {
    m_namespaces.push_back(uniqueNamespace());
    return *m_namespaces.back();
}

VethPair NetnsTest::link(const NetNamespace& a, const NetNamespace& b) {
    int n = ++m_links;
    // m_links is incremented before the check, so once past 250 every further call in the test
    // throws.
    if (n > 250) throw std::runtime_error("too many links in one test");
    return linkNamespaces(a, b, n);
}

}  // namespace hxtest
