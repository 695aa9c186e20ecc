/*
 * Writes the relay's events as one JSON object per line, to a file opened for appending or to
 * standard output. Each write adds the event name and a wall-clock millisecond time, then flushes,
 * so a reader sees each line as soon as it is written.
 */
#include "tests/peers/relay/relayEventLog.h"

#include <chrono>
#include <stdexcept>

namespace hxrelay {

RelayEventLog::RelayEventLog(const std::string& path) {
    if (path.empty()) {
        m_file = stdout;
        return;
    }
    // "a" appends to an existing log, and glibc's "e" flag opens the file close-on-exec.
    m_file = std::fopen(path.c_str(), "ae");
    if (!m_file) throw std::runtime_error("cannot open event log " + path);
    m_owned = true;
}

RelayEventLog::~RelayEventLog() {
    // Standard output is borrowed, so only a file opened here is closed.
    if (m_owned) std::fclose(m_file);
}

void RelayEventLog::write(const std::string& event, nlohmann::json fields) {
    // A non-object argument, such as null or an array, is replaced by an empty object so the keys
    // below can be set.
    if (!fields.is_object()) fields = nlohmann::json::object();
    // These keys overwrite any "event" or "ts" the caller passed.
    fields["event"] = event;
    fields["ts"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // Peers send arbitrary bytes: replace invalid UTF-8 rather than throw.
    const std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
}

}  // namespace hxrelay
