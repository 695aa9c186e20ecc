// The resolver configuration file: DNS servers and search domains applied
// over the original, which is saved first and put back byte for byte while
// the file still holds what we wrote. A file the network rewrote since (a new
// lease, another interface) is its own: it stays, and the saved copy goes.
// A saved original with no record of our writes beside it (left by a helper
// that kept none) is still put back, as that helper would have done.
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
    // Puts the saved original back while the file is still ours; true also
    // when there was nothing to restore or the file was no longer ours.
    bool restore();

private:
    bool stillOurs() const;
    bool keptRecord() const;
    bool originalStillApplies() const;
    void forgetOriginal() const;

    std::string m_path;
    std::string m_saved;
    // What we wrote last, and before that: the file counts as ours while it
    // holds one of them (the earlier one covers a crash between the two writes).
    std::string m_written;
};

}  // namespace hxplatform::sysconfig
