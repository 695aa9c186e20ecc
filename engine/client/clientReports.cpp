// Events, reports and report timers of the engine client, and the session
// information it writes when a batch of flows is due.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/client/socks5Client.h"
#include "engine/common/asioTimer.h"
#include "engine/common/bufferManager.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/json_util.h"
#include "engine/config/acc_vo.h"
#include "engine/config/client_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/dns/dnsPollutionChecker.h"
#include "engine/log/nuvixLog.h"
#include "engine/management/managementPort.h"
#include "engine/management/sessionInfoManager.h"
#include "engine/session/dataProcessDelegator.h"

namespace hxproxy {

namespace {

constexpr TimeType kSpeedReportTicks{2048};
constexpr TimeType kCn2DownloadReportTicks{5120};

// Returns 0 when no acc configuration is loaded.
uint32_t currentEventId() {
    auto acc = ConfigManagerAgg::instance()->getAccVO();
    return acc ? acc->getEventId() : 0;
}

// The engine runs as root: the session file is a plain file directly inside
// the helper's state directory, never reached through a link.
std::string sessionFileInStateDirectory(const std::string& configured) {
    // Trailing slashes are stripped, but a lone "/" is kept.
    std::string directory = ConfigManagerAgg::instance()->getStateDirectory();
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    // An empty return means the write was refused; the caller logs it as an open failure.
    if (configured.empty() || directory.empty() || directory.front() != '/') return {};
    std::filesystem::path path(configured);
    // The name must be a real file name: "dir/" has no filename, and "." and ".." are refused.
    if (!path.has_filename() || path.filename() == "." || path.filename() == "..") return {};
    // A bare name is placed in the directory: "s.json" becomes directory + "/s.json".
    if (configured.find('/') == std::string::npos) return directory + "/" + configured;
    // A path containing a slash must have exactly the state directory as its parent, so
    // "/state/sub/x" and relative forms like "sub/x" are refused.
    if (path.parent_path() != std::filesystem::path(directory)) return {};
    return configured;
}

// The caller maps kNotOpened to an open-failure log and kNotWritten to a write-failure log that
// also keeps the batch waiting.
enum class FileWrite { kWritten, kNotOpened, kNotWritten };

// Written beside the file and renamed over it: a write that falls short (a
// full disk) leaves the last document whole.
FileWrite writeWholeFile(const std::string& path, const std::string& text) {
    struct stat st {};
    // An existing path that is not a regular file, such as a link or a directory, is refused
    // without being touched; a missing file is fine.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return FileWrite::kNotOpened;
    const std::string staging = path + ".new";
    ::unlink(staging.c_str());
    // O_EXCL and O_NOFOLLOW make open create a fresh file and refuse a link planted at the staging
    // name.
    int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A disk too full to take even the new file is a full disk all the same.
    if (fd < 0) return errno == ENOSPC || errno == EDQUOT ? FileWrite::kNotWritten : FileWrite::kNotOpened;
    // Sets the mode explicitly, because the mode given to open is reduced by the umask.
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Writes interrupted by a signal are retried; a zero return or any other error ends the
        // loop with done short.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // A full disk shows as a short write or at the close.
    const bool closed = ::close(fd) == 0;
    // The rename happens only after every byte is written. Since staging is in the same directory,
    // rename replaces the old file in one step.
    if (ok && done == text.size() && closed && ::rename(staging.c_str(), path.c_str()) == 0)
        return FileWrite::kWritten;
    ::unlink(staging.c_str());
    return FileWrite::kNotWritten;
}

}  // namespace

// Does nothing without a callback. The message defaults to the text for code and is replaced by
// message when that is non-empty.
void socks5Client::uploadEvent(uint32_t code, const std::string& eventName, int32_t value,
                               const std::string& extra, const std::string& message) {
    if (!m_uploadCallback) return;
    UploadEvent event;
    event.mode = m_mode;
    event.eventId = currentEventId();
    event.code = code;
    event.eventName = eventName;
    event.value = value;
    event.extra = extra;
    event.message = eventCodeText(code);
    if (!message.empty()) event.message = message;
    HXLOG_DEBUG("upload event:%s, mode:%d", eventName.c_str(), event.mode);
    m_uploadCallback(event);
}

void socks5Client::uploadMessage(uint32_t type, const std::string& name, const std::string& text) {
    if (!m_uploadCallback) return;
    // Messages named HAP_UPLOAD are never forwarded.
    if (name == "HAP_UPLOAD") return;
    UploadEvent event;
    event.mode = m_mode;
    event.eventId = currentEventId();
    event.code = type;
    event.eventName = name;
    event.message = text;
    HXLOG_DEBUG("upload message:%s, mode:%d", text.c_str(), event.mode);
    m_uploadCallback(event);
}

void socks5Client::sendControlMessage(uint32_t type, const std::string& text) {
    // Layout: the 4-byte type in host byte order, then the text bytes.
    BufferPtr buffer = newBuffer(static_cast<uint32_t>(4 + text.size()));
    buffer->write(reinterpret_cast<const unsigned char*>(&type), sizeof(type));
    buffer->write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::shared_ptr<ManagementPort> port;
    {
        std::lock_guard<std::mutex> lock(m_managementMutex);
        // The port is copied under the lock and used outside it, so the send does not hold
        // m_managementMutex.
        port = m_managementPort;
    }
    if (port) port->sendFromClientEnd(buffer->c_data(), buffer->size());  // failures are logged inside
}

void socks5Client::update() {
    writeSessionInfo(false);
}

// With a configured session file, the report goes to the file and the SESSION_INFO upload carries
// an empty message; without one, the report text itself is uploaded.
void socks5Client::writeSessionInfo(bool final) {
    std::string report = SessionInfoManager::instance()->buildSessionReport(final);
    auto clientVO = ConfigManagerAgg::instance()->getClientVO();
    std::string configured = clientVO ? clientVO->m_sessionFilePath : std::string();
    if (!configured.empty()) {
        std::string path = sessionFileInStateDirectory(configured);
        // A path refused by validation counts as not opened.
        const FileWrite written = path.empty() ? FileWrite::kNotOpened : writeWholeFile(path, report);
        if (written == FileWrite::kWritten) {
            HXLOG_DEBUG("write session info to file:%s", path.c_str());
        } else if (written == FileWrite::kNotOpened) {
            HXLOG_ERROR("open session info file failed:%s", configured.c_str());
        } else {
            HXLOG_ERROR("write session info file failed:%s", path.c_str());
            // The batch stays waiting and goes out with the next full one.
            if (!final) SessionInfoManager::instance()->keepWaitingBatch();
        }
        // Cleared whatever the write outcome, so the file route never uploads the report text.
        report.clear();
    }
    uploadMessage(0, "SESSION_INFO", report);
}

void socks5Client::startSpeedReportTimer() {
    auto switches = ConfigManagerAgg::instance()->getGameFunctionSwitchVO(m_gameId);
    // Starts at most once: it returns when the switch is off, is missing, or a timer already
    // exists.
    if (!switches || !switches->getSpeedCalculationSwitch() || m_speedReportTimer) return;
    IoContextPtr io = getIoContext();
    if (!io) return;
    m_speedReportTimer = std::make_shared<AsioTimer>(*io);
    if (!m_speedReportTimer->isStopped()) {
        // Each period uploads the speed report, then resets the counters.
        m_speedReportTimer->async_cycle_wait_times(kSpeedReportTicks, [this] { reportSessionSpeed(); });
    }
}

void socks5Client::reportSessionSpeed() {
    auto* manager = SessionInfoManager::instance();
    std::string report = manager->buildSpeedReport();
    HXLOG_DEBUG("proxy receive subject of uploading, session speed:%s", report.c_str());
    uploadMessage(0, "SESSION_SPEED", report);
    // Resetting after the upload makes each report cover one timer period.
    manager->resetSpeedBytes();
}

void socks5Client::onPseudoAcceleration() {
    if (m_uploadCallback) {
        UploadEvent event;
        event.mode = m_mode;
        event.eventId = currentEventId();
        event.eventName = "PSEUDO_ACCELERATION";
        m_uploadCallback(event);
    }
    HXLOG_DEBUG("upload PSEUDO_ACCELERATION info");
}

// Unlike the speed timer, each call creates a new timer and replaces the one held.
void socks5Client::startCn2DownloadReportTimer() {
    IoContextPtr io = getIoContext();
    if (!io) return;
    m_cn2DownloadReportTimer = std::make_shared<AsioTimer>(*io);
    if (!m_cn2DownloadReportTimer->isStopped()) {
        m_cn2DownloadReportTimer->async_cycle_wait_times(kCn2DownloadReportTicks,
                                                         [this] { reportCn2DownloadInfo(); });
    }
}

void socks5Client::reportCn2DownloadInfo() {
    if (!m_dataProcessDelegator) return;
    uploadMessage(0, "CN2_DOWNLOAD_INFO",
                  buildCn2DownloadInfo(m_dataProcessDelegator->getCn2DownloadRecvBytes()));
}

// For example, 1024 gives {"cn2DownLoadInfo":{"recvBytes":1024}}.
std::string socks5Client::buildCn2DownloadInfo(uint32_t recvBytes) {
    return "{\"cn2DownLoadInfo\":{\"recvBytes\":" + std::to_string(recvBytes) + "}}";
}

void socks5Client::uploadAccStopInfo() {
    rapidjson::Document info(rapidjson::kObjectType);
    auto& alloc = info.GetAllocator();
    // Sub-reports that are empty or fail to parse are left out of the object. CopyFrom deep-copies
    // each value into info's allocator, so the temporary document can go.
    auto addParsed = [&](const char* name, const std::string& text) {
        if (text.empty()) return;
        rapidjson::Document parsed(&alloc);
        if (!json::parseRaw(parsed, text)) return;
        rapidjson::Value value;
        value.CopyFrom(parsed, alloc);
        info.AddMember(rapidjson::StringRef(name), value, alloc);
    };
    addParsed("btPacketInfo", SessionInfoManager::instance()->buildTotalReport());
    addParsed("dnsPollution", DnsPollutionChecker::instance()->GenerateReportJson());
    // The final session write runs before ACC_STOP_INFO and, through writeSessionInfo, also
    // uploads SESSION_INFO first.
    if (ClientConfigure::instance()->m_sessionSize != 0) writeSessionInfo(true);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    info.Accept(writer);
    std::string text(buffer.GetString(), buffer.GetSize());
    HXLOG_DEBUG("upload acc stop info messge:%s", text.c_str());
    uploadMessage(0, "ACC_STOP_INFO", text);
}

}  // namespace hxproxy
