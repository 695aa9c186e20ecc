// The resolver configuration file: DNS servers and search domains applied
// over the original, which is saved first and put back byte for byte.
#pragma once

#include <string>
#include <vector>

namespace hxplatform::sysconfig {

// Write-to-temporary, fsync, rename: readers see the old or the new file.
bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode);
bool readFile(const std::string& path, std::string& content);

class ResolvConf {
public:
    ResolvConf(std::string path, std::string savedOriginal);

    // Replaces the nameserver lines (when servers is given) and the search
    // lines (when domains is given); the rest of the original stays.
    bool apply(const std::vector<std::string>* servers, const std::vector<std::string>* domains);
    // Puts the saved original back; true when there was nothing to restore.
    bool restore();

private:
    std::string m_path;
    std::string m_saved;
};

}  // namespace hxplatform::sysconfig
