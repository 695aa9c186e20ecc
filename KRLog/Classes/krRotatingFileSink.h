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
    // Undoes a roll: `path` (a file of this folder) and the newer files become one file, in order,
    // under the newest name, and the sink writes on there. Nothing when `path` is gone. When it
    // cannot be done now (a file cannot be read, the disk is full) nothing is removed, the sink
    // writes on in the newest file, and settle() tries again.
    void resume(const std::string& path);
    // Finishes a resume that could not be done at once; called before the folder is read.
    void settle();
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
    bool useFile(int fd, const std::string& path);
    void closeFile();
    void removeOldFiles();
    // Newest first; `listed` false when the folder could not be read.
    std::vector<std::string> listUnlocked(bool* listed = nullptr) const;
    // A path in the folder whose name sorts after `newest`'s.
    std::string newFilePath(const std::string& newest);
    void carryUnlocked();
    bool appendTo(const std::string& path);
    bool joinIntoNewFile(const std::vector<std::string>& paths);

    std::string m_folder;
    uint64_t m_maxFileSize;
    std::size_t m_maxFiles;
    std::FILE* m_file = nullptr;
    std::string m_path;
    uint64_t m_written = 0;
    // The file a resume started from while it waits to be finished.
    std::string m_resumeFrom;
    static inline int64_t s_lastStamp = 0;  // guarded by s_stampMutex
    static inline std::mutex s_stampMutex;
};

}  // namespace hxapp
