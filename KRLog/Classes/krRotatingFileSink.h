#pragma once
// A rotating file sink for the encrypted logs: one message per line, a new file per sink created at
// its first line (an earlier run's file is never continued), at most maxFiles files in the folder,
// named so that the newest sorts first. A file deleted underneath the sink is replaced by a new one
// at the next line instead of being written while unlinked.

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace hxapp {

class KRRotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    KRRotatingFileSink(std::string folder, uint64_t maxFileSize, std::size_t maxFiles);
    ~KRRotatingFileSink() override;

    // Log file paths of this folder, newest first.
    std::vector<std::string> sortedLogFilePaths();
    // Closes the current file; the next line starts a new one.
    void roll();
    // Undoes a roll: writes on at the end of `path`, a file of this folder, which first takes what
    // the newer files hold, in order; they go. Nothing when `path` is gone.
    void resume(const std::string& path);
    const std::string& folder() const { return m_folder; }
    uint64_t maxFileSize() const { return m_maxFileSize; }
    std::size_t maxFiles() const { return m_maxFiles; }

    static bool isLogFileName(const std::string& name);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool currentFileIsLive() const;
    bool openNewFile();
    void closeFile();
    void removeOldFiles();
    std::vector<std::string> listUnlocked() const;

    std::string m_folder;
    uint64_t m_maxFileSize;
    std::size_t m_maxFiles;
    std::FILE* m_file = nullptr;
    std::string m_path;
    uint64_t m_written = 0;
    static inline int64_t s_lastStamp = 0;  // guarded by s_stampMutex
    static inline std::mutex s_stampMutex;
};

}  // namespace hxapp
