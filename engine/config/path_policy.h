// Rules for file paths named by configuration documents. The engine runs as
// root, so a path from outside input must not let a document read or
// overwrite arbitrary files.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace hxproxy {

namespace detail {

inline bool hasDotComponents(const std::filesystem::path& p) {
    for (const auto& part : p) {
        if (part == "." || part == "..") return true;
    }
    return false;
}

}  // namespace detail

inline bool isReadableInputFile(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::filesystem::path p(path);
    if (!p.is_absolute() || detail::hasDotComponents(p)) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode);
}

inline bool isWritablePathInside(const std::string& path, const std::string& directory) {
    if (path.empty() || directory.empty() || path.find('\0') != std::string::npos) return false;
    std::filesystem::path p(path), dir(directory);
    if (!p.is_absolute() || !dir.is_absolute() || detail::hasDotComponents(p) ||
        detail::hasDotComponents(dir))
        return false;
    if (!p.has_filename()) return false;
    std::string dirText = directory;
    while (dirText.size() > 1 && dirText.back() == '/') dirText.pop_back();
    if (p.parent_path() != std::filesystem::path(dirText)) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
    return true;
}

}  // namespace hxproxy
