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

namespace {

// The texts a record file holds; a resolver configuration has no NUL in it.
std::vector<std::string> recordedTexts(const std::string& path) {
    std::string all;
    std::vector<std::string> texts;
    if (!readFile(path, all)) return texts;
    for (size_t from = 0;;) {
        size_t end = all.find('\0', from);
        if (end == std::string::npos) break;
        texts.push_back(all.substr(from, end - from));
        from = end + 1;
    }
    return texts;
}

}  // namespace

ResolvConf::ResolvConf(std::string path, std::string savedOriginal)
    : m_path(std::move(path)), m_saved(std::move(savedOriginal)), m_written(m_saved + ".written") {}

bool ResolvConf::stillOurs() const {
    // We always write a regular file: a link back in place is the network's.
    struct stat st {};
    std::string current;
    if (::lstat(m_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !readFile(m_path, current)) return false;
    for (const auto& text : recordedTexts(m_written))
        if (text == current) return true;
    return false;
}

bool ResolvConf::keptRecord() const {
    struct stat st {};
    return ::lstat(m_written.c_str(), &st) == 0;
}

bool ResolvConf::originalStillApplies() const {
    // A helper of before the record left only its saved original: the file
    // counts as its write, as that helper took it.
    return !keptRecord() || stillOurs();
}

void ResolvConf::forgetOriginal() const {
    ::unlink(m_written.c_str());
    ::unlink((m_saved + ".link").c_str());
    ::unlink(m_saved.c_str());
}

bool ResolvConf::apply(const std::vector<std::string>* servers, const std::vector<std::string>* domains) {
    std::string original;
    // The first change saves the file as it was; later ones build on that
    // copy, unless the network has rewritten the file since: then that is the
    // original from now on.
    bool keptOriginal = readFile(m_saved, original);
    if (keptOriginal && !originalStillApplies()) {
        forgetOriginal();
        keptOriginal = false;
    }
    if (!keptOriginal) {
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
    // Recorded before the file is written, so that a crash in between still
    // finds the file ours. The file there now is ours too while the original
    // it was built on still applies.
    std::string record;
    std::string current;
    if (keptOriginal && readFile(m_path, current)) record = current + '\0';
    if (!writeFileAtomically(m_written, record + out + '\0', 0600)) return false;
    struct stat st {};
    unsigned mode = ::stat(m_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    return writeFileAtomically(m_path, out, mode);
}

bool ResolvConf::restore() {
    std::string original;
    if (!readFile(m_saved, original)) return true;
    if (!originalStillApplies()) {
        forgetOriginal();
        return true;
    }
    std::string linkTarget;
    if (readFile(m_saved + ".link", linkTarget) && !linkTarget.empty()) {
        std::string tmp = m_path + ".hxtmp";
        ::unlink(tmp.c_str());
        if (::symlink(linkTarget.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), m_path.c_str()) != 0) {
            ::unlink(tmp.c_str());
            return false;
        }
        forgetOriginal();
        return true;
    }
    struct stat st {};
    unsigned mode = ::stat(m_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (!writeFileAtomically(m_path, original, mode)) return false;
    forgetOriginal();
    return true;
}

}  // namespace hxplatform::sysconfig
