/*
 * Prepares and supervises the external HTTP-filter service. Two free ports are picked by reading
 * /proc/net/tcp and tcp6. initCaddyConfig then turns a divert configuration into the service's
 * JSON document from a template, pointing every filter_proxy handler at the upstream port and
 * listening on the other port. publishConfig writes that text atomically into the service
 * directory, and startCaddyProxy publishes it and starts the service thread, which stopPorxy
 * joins. The instance pointer and the directory are each guarded by their own mutex.
 */
#include "engine/http/superProxyStart.h"

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "engine/common/clientConfigure.h"
#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

std::mutex g_instanceMutex;
SuperProxyStart* g_instance = nullptr;
std::mutex g_directoryMutex;
std::string g_serviceDirectory;

// The service's configuration before the ports, routes, level and
// certificate are filled in.
constexpr const char* kTemplate = R"({
  "admin": {"disabled": true},
  "logging": {"logs": {"default": {
    "level": "ERROR",
    "encoder": {"format": "console", "time_format": "iso8601"},
    "writer": {"filename": "./log/http-filter.log", "output": "file"}}}},
  "apps": {
    "layer4": {"servers": {"httpProxyServer": {
      "listen": [],
      "routes": [
        {"match": [{"tls": {}}],
         "handle": [
           {"handler": "tls", "connection_policies": [{"alpn": ["http/1.1"]}]},
           {"handler": "subroute", "routes": [
             {"match": [{"http": []}], "handle": [{"handler": "subroute", "routes": []}]}]}]},
        {"match": [{"http": []}], "handle": [{"handler": "subroute", "routes": []}]},
        {"match": [],
         "handle": [{"handler": "filter_proxy", "proxy_protocol": "divert_rpc", "type": "",
                     "no_matched_all": true, "upstreams": []}],
         "terminal": true}]}}},
    "pki": {"certificate_authorities": {"local": {
      "install_trust": false,
      "root": {"certificate": "./cert/LumoraNode_CA.crt", "private_key": ""}}}},
    "tls": {
      "certificates": {"automate": []},
      "automation": {"policies": [{"on_demand": true, "issuers": [{"module": "internal"}]}]}}}})";

// This JSON Pointer names the template's three routes: TLS, plain HTTP, and the terminal
// catch-all.
constexpr const char* kRoutes = "/apps/layer4/servers/httpProxyServer/routes";

// A missing or unreadable file yields an empty string, which parses to no ports.
std::string readFile(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void SuperProxyStart::setServiceDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(g_directoryMutex);
    g_serviceDirectory = directory;
}

std::string SuperProxyStart::serviceDirectory() {
    std::lock_guard<std::mutex> lock(g_directoryMutex);
    return g_serviceDirectory;
}

bool SuperProxyStart::removeLeftConfig() {
    const std::string directory = serviceDirectory();
    // With no directory set, nothing is removed and the result is false.
    if (directory.empty()) return false;
    const std::string path = directory + "/" + kConfigFileName;
    ::unlink((path + ".new").c_str());
    // The staging copy is removed too, but only the removal of the live file decides the result.
    return ::unlink(path.c_str()) == 0;
}

SuperProxyStart* SuperProxyStart::instance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_instance) g_instance = new SuperProxyStart();
    return g_instance;
}

void SuperProxyStart::destroyInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

SuperProxyStart::SuperProxyStart() = default;

SuperProxyStart::~SuperProxyStart() {
    HXLOG_DEBUG("http-filter destruction");
    try {
        // Exceptions are caught so that destruction cannot throw; the published file is deleted
        // afterwards.
        stopPorxy();
    } catch (const std::exception&) {
        HXLOG_ERROR("http-filter stop error!");
    }
    if (!m_publishedPath.empty()) ::unlink(m_publishedPath.c_str());
    m_running = false;
    m_initialised = false;
}

bool SuperProxyStart::initialServicePorts(uint8_t count) {
    std::vector<uint16_t> ports = findAvailableTcpPort(count, kFirstPort, kLastPort);
    // Fewer than two ports, or fewer than were asked for, fails without changing the current
    // ports.
    if (ports.size() != count || count < 2) {
        HXLOG_ERROR("filter proxy start failed: `Available Tcp Port were empty!`");
        return false;
    }
    // The first free port is the one the service dials back to this engine on; the second is where
    // the service itself listens.
    m_upstreamPort = ports[0];
    m_listenPort = ports[1];
    return true;
}

std::vector<uint16_t> SuperProxyStart::findAvailableTcpPort(int count, uint16_t first, uint16_t last) {
    return findAvailableTcpPort(count, first, last, getAllTcpConnectionsPort());
}

std::vector<uint16_t> SuperProxyStart::findAvailableTcpPort(int count, uint16_t first, uint16_t last,
                                                            std::vector<uint16_t> inUse) {
    std::vector<uint16_t> ports;
    // last is exclusive, and a count below one still asks for one port.
    if (first >= last) return ports;
    std::sort(inUse.begin(), inUse.end());
    const size_t wanted = static_cast<size_t>(std::max(count, 1));
    // The counter is 32 bits so the loop cannot wrap. For example, first 10000, last 10005, in use
    // {10001} and count 2 give 10000 and 10002.
    for (uint32_t port = first; port < last && ports.size() < wanted; ++port) {
        if (!std::binary_search(inUse.begin(), inUse.end(), static_cast<uint16_t>(port)))
            ports.push_back(static_cast<uint16_t>(port));
    }
    return ports;
}

std::vector<uint16_t> SuperProxyStart::getAllTcpConnectionsPort() {
    std::vector<uint16_t> ports = parseProcNetTcp(readFile("/proc/net/tcp"));
    std::vector<uint16_t> v6 = parseProcNetTcp(readFile("/proc/net/tcp6"));
    ports.insert(ports.end(), v6.begin(), v6.end());
    return ports;
}

std::vector<uint16_t> SuperProxyStart::parseProcNetTcp(std::string_view text) {
    // "  sl  local_address rem_address ..." then one socket a line, the local
    // address as hex "ADDR:PORT".
    std::vector<uint16_t> ports;
    // The first line is the column header, so parsing starts after the first newline; text with no
    // newline yields nothing.
    size_t pos = text.find('\n');
    while (pos != std::string_view::npos && pos + 1 < text.size()) {
        size_t end = text.find('\n', pos + 1);
        // The last line need not end in a newline, and a trailing newline ends the loop through
        // the pos + 1 check.
        std::string_view line = text.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
        pos = end;
        std::istringstream fields{std::string(line)};
        std::string slot, local;
        if (!(fields >> slot >> local)) continue;
        // Only the local address counts. Its port is the hex after the last colon, so
        // 0100007F:1F90 gives 8080.
        size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned value = 0;
        const char* begin = local.data() + colon + 1;
        const char* stop = local.data() + local.size();
        auto [ptr, ec] = std::from_chars(begin, stop, value, 16);
        // A field with no digits, with trailing characters, or with a value over 0xFFFF is skipped
        // rather than truncated.
        if (ec != std::errc() || ptr != stop || begin == stop || value > 0xFFFF) continue;
        ports.push_back(static_cast<uint16_t>(value));
    }
    return ports;
}

void SuperProxyStart::recursiveSetUpstream(rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>& allocator,
                                           rapidjson::Value& routes, const rapidjson::Value& upstreams) {
    if (!routes.IsArray() || routes.Empty()) return;
    for (auto& route : routes.GetArray()) {
        // Each route's handler list is walked: subroute handlers are descended into, filter_proxy
        // handlers get the engine's upstream, and other handlers are left as they are.
        if (!route.IsObject() || !route.HasMember("handle") || !route["handle"].IsArray()) continue;
        for (auto& handler : route["handle"].GetArray()) {
            if (!handler.IsObject() || !handler.HasMember("handler")) continue;
            const rapidjson::Value& name = handler["handler"];
            if (!name.IsString()) continue;
            if (json::stringEquals(&name, "subroute")) {
                if (handler.HasMember("routes") && handler["routes"].IsArray())
                    recursiveSetUpstream(allocator, handler["routes"], upstreams);
            } else if (json::stringEquals(&name, "filter_proxy")) {
                // A filter_proxy handler without a string type is left untouched.
                if (!handler.HasMember("type") || !handler["type"].IsString()) continue;
                // Earlier members of these names would leave the service to
                // pick one of two values: ours replace them.
                while (handler.RemoveMember("upstreams")) {
                }
                while (handler.RemoveMember("proxy_protocol")) {
                }
                // Each handler gets its own deep copy of upstreams, so the caller's array stays
                // usable for the next handler.
                handler.AddMember("upstreams", rapidjson::Value(upstreams, allocator), allocator);
                handler.AddMember("proxy_protocol", "divert_rpc", allocator);
            }
        }
    }
}

bool SuperProxyStart::setCertificate(const std::string& path) {
    // Only a relative path with no NUL byte and no .. component is accepted, checked segment by
    // segment. cert/ca.crt passes; cert/../ca.crt and /etc/ca.crt fail; cert/a..b passes because
    // .. must be a whole segment to be rejected.
    bool inside = !path.empty() && path.front() != '/' && path.find('\0') == std::string::npos;
    for (size_t start = 0; inside && start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (path.compare(start, slash - start, "..") == 0) inside = false;
        start = slash + 1;
    }
    if (!inside) {
        HXLOG_ERROR("http-filter certificate outside the data directory is ignored");
        return false;
    }
    m_certificate = path;
    return true;
}

bool SuperProxyStart::initCaddyConfig(const std::string& divertConfig) {
    if (divertConfig.empty()) return false;
    rapidjson::Document doc;
    const rapidjson::Value* filter =
        json::parse(doc, divertConfig) ? json::object(&doc, "http_filter") : nullptr;
    const rapidjson::Value* service = filter ? json::object(*filter, "httpFilterService") : nullptr;
    // Without http_filter.httpFilterService, or on a parse failure, the ports are cleared both
    // here and in the global configuration, and no document is built.
    if (!service) {
        m_upstreamPort = 0;
        m_listenPort = 0;
        auto* settings = ClientConfigure::instance();
        settings->m_httpFilterRpcPort = 0;
        settings->m_httpFilterServicePort = 0;
        HXLOG_ERROR("Don't receive the http filter initial config.");
        return false;
    }

    rapidjson::Document config;
    json::parseRaw(config, kTemplate);
    auto& alloc = config.GetAllocator();
    // The template's fixed ERROR level is replaced by m_logLevel.
    rapidjson::Pointer("/logging/logs/default/level").Set(config, m_logLevel.c_str());

    // The service dials the upstream port chosen by initialServicePorts, so that call must come
    // first.
    std::string dial = std::string(kServiceAddress) + ":" + std::to_string(m_upstreamPort);
    HXLOG_DEBUG("http-filter service upstream dial:%s", dial.c_str());
    rapidjson::Value upstreams(rapidjson::kArrayType);
    rapidjson::Value entry(rapidjson::kObjectType);
    entry.AddMember("dial", rapidjson::Value(dial.c_str(), alloc), alloc);
    upstreams.PushBack(entry, alloc);

    // The catch-all third route receives upstreams last, by rapidjson assignment, which moves the
    // value and leaves upstreams null.
    rapidjson::Value* routesTemplate = rapidjson::Pointer(kRoutes).Get(config);
    const rapidjson::Value* configured = json::array(service, "routes");
    // The configured routes, with upstreams applied, are copied into both the TLS branch's inner
    // HTTP subroute and the plain HTTP route. With no configured routes, both stay empty.
    if (configured && !configured->Empty()) {
        rapidjson::Value routes(*configured, alloc);
        recursiveSetUpstream(alloc, routes, upstreams);
        (*routesTemplate)[0]["handle"][1]["routes"][0]["handle"][0]["routes"].CopyFrom(routes, alloc);
        (*routesTemplate)[1]["handle"][0]["routes"].CopyFrom(routes, alloc);
    }
    (*routesTemplate)[2]["handle"][0]["upstreams"] = upstreams;

    // An empty certificate keeps the template's default root certificate path.
    if (!m_certificate.empty())
        rapidjson::Pointer("/apps/pki/certificate_authorities/local/root/certificate")
            .Set(config, m_certificate.c_str());

    // The service listens on loopback only: nothing outside this machine
    // may hand it flows.
    std::string listen = std::string(kServiceAddress) + ":" + std::to_string(m_listenPort);
    HXLOG_DEBUG("http-filter listen:%s", listen.c_str());
    rapidjson::Value listenList(rapidjson::kArrayType);
    listenList.PushBack(rapidjson::Value(listen.c_str(), alloc), alloc);
    // This replaces the template's empty listen list with the single listen address.
    rapidjson::Pointer("/apps/layer4/servers/httpProxyServer/listen").Set(config, listenList);

    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    if (!config.Accept(writer)) {
        // A number beyond a double's range has no JSON form.
        HXLOG_ERROR("http-filter config could not be written");
        return false;
    }
    m_configText.assign(out.GetString(), out.GetSize());
    // Only a fully written document marks the object initialised, which both publishConfig and
    // startCaddyProxy require.
    m_initialised = true;
    return true;
}

bool SuperProxyStart::publishConfig() {
    const std::string directory = serviceDirectory();
    // Publishing needs a directory and a successful initCaddyConfig. A failed mkdir for a reason
    // other than EEXIST is only logged, and the open below then fails and reports it.
    if (directory.empty() || !m_initialised) return false;
    // The helper's state directory appears with the first state it saves.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        HXLOG_ERROR("http-filter config directory %s: %s", directory.c_str(), std::strerror(errno));
    const std::string path = directory + "/" + kConfigFileName;
    const std::string staging = path + ".new";
    // Written aside and renamed: the service never reads half a document.
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW refuses a symbolic link at the staging path, and mode 0600 limits the file to its
    // owner.
    if (fd < 0) {
        HXLOG_ERROR("http-filter config %s cannot be written: %s", staging.c_str(), std::strerror(errno));
        return false;
    }
    size_t done = 0;
    // The loop handles partial writes and retries on EINTR; a zero or failed write stops it early
    // and makes written false.
    while (done < m_configText.size()) {
        const ssize_t n = ::write(fd, m_configText.data() + done, m_configText.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // fsync runs before rename so the renamed file has its contents on disk. On any failure the
    // staging file is deleted and the live file is left as it was.
    const bool written = done == m_configText.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(staging.c_str(), path.c_str()) != 0) {
        HXLOG_ERROR("http-filter config %s cannot be written: %s", path.c_str(), std::strerror(errno));
        ::unlink(staging.c_str());
        return false;
    }
    HXLOG_DEBUG("http-filter config written to %s", path.c_str());
    // The path is recorded so the destructor deletes this file.
    m_publishedPath = path;
    return true;
}

void SuperProxyStart::startCaddyProxy() {
    // Nothing happens until initCaddyConfig has succeeded, or while running is set; a failed
    // publish does not stop the start.
    if (!m_initialised || m_running) return;
    publishConfig();
    // An earlier service thread is joined before being replaced, because assigning over a joinable
    // std::thread would terminate the program.
    if (m_thread && m_thread->joinable()) {
        try {
            m_thread->join();
        } catch (const std::system_error&) {
        }
    }
    m_thread = std::make_unique<std::thread>(&SuperProxyStart::caddyProxy_run, this);
    ++m_startCount;
}

void SuperProxyStart::caddyProxy_run() {
    // The service is not part of the engine; whatever runs it takes the
    // configuration text and may set the running flag while it runs.
}

void SuperProxyStart::stopPorxy() {
    // With no thread the call returns at once, so a second call does nothing.
    if (!m_thread) return;
    // Joined, not detached: the thread uses this object.
    if (m_thread->joinable()) {
        try {
            m_thread->join();
        } catch (const std::system_error&) {
        }
    }
    m_thread.reset();
    HXLOG_INFO("http-filter service thread stopped!");
}

}  // namespace hxproxy
