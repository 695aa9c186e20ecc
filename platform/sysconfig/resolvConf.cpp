#include "platform/sysconfig/resolvConf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace hxplatform::sysconfig {

bool readFile(const std::string& path, std::string& content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    content.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) content.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n == 0;
}

bool writeFileAtomically(const std::string& path, const std::string& content, unsigned mode) {
    std::string tmp = path + ".hxtmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        off += static_cast<size_t>(n);
    }
    bool ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

ResolvConf::ResolvConf(std::string path, std::string savedOriginal)
    : m_path(std::move(path)), m_saved(std::move(savedOriginal)) {}

bool ResolvConf::apply(const std::vector<std::string>* servers, const std::vector<std::string>* domains) {
    std::string original;
    // The first change saves the file as it was; later ones build on that copy.
    if (!readFile(m_saved, original)) {
        if (!readFile(m_path, original)) original.clear();
        // Many systems link resolv.conf to a resolver's file: remember the
        // link so that it, not a copy, comes back.
        ::unlink((m_saved + ".link").c_str());
        char target[4096];
        ssize_t n = ::readlink(m_path.c_str(), target, sizeof(target) - 1);
        if (n > 0 &&
            !writeFileAtomically(m_saved + ".link", std::string(target, static_cast<size_t>(n)), 0600))
            return false;
        if (!writeFileAtomically(m_saved, original, 0600)) return false;
    }
    std::istringstream in(original);
    std::string line, out;
    bool serversWritten = false, domainsWritten = false;
    auto writeServers = [&] {
        for (const auto& s : *servers) out += "nameserver " + s + "\n";
        serversWritten = true;
    };
    auto writeDomains = [&] {
        if (!domains->empty()) {
            out += "search";
            for (const auto& d : *domains) out += " " + d;
            out += "\n";
        }
        domainsWritten = true;
    };
    while (std::getline(in, line)) {
        std::string word = line.substr(0, line.find_first_of(" \t"));
        if (servers && word == "nameserver") {
            if (!serversWritten) writeServers();
            continue;
        }
        if (domains && (word == "search" || word == "domain")) {
            if (!domainsWritten) writeDomains();
            continue;
        }
        out += line + "\n";
    }
    if (servers && !serversWritten) writeServers();
    if (domains && !domainsWritten) writeDomains();
    struct stat st {};
    unsigned mode = ::stat(m_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    return writeFileAtomically(m_path, out, mode);
}

bool ResolvConf::restore() {
    std::string original;
    if (!readFile(m_saved, original)) return true;
    std::string linkTarget;
    if (readFile(m_saved + ".link", linkTarget) && !linkTarget.empty()) {
        std::string tmp = m_path + ".hxtmp";
        ::unlink(tmp.c_str());
        if (::symlink(linkTarget.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), m_path.c_str()) != 0) {
            ::unlink(tmp.c_str());
            return false;
        }
        ::unlink((m_saved + ".link").c_str());
        ::unlink(m_saved.c_str());
        return true;
    }
    struct stat st {};
    unsigned mode = ::stat(m_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (!writeFileAtomically(m_path, original, mode)) return false;
    ::unlink(m_saved.c_str());
    return true;
}

}  // namespace hxplatform::sysconfig
