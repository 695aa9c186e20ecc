/*
 * Reads the kernel's record of a Unix socket peer (pid, uid, gid and supplementary groups) and
 * decides whether that peer may call. Root passes, and so does any member, primary or
 * supplementary, of the configured client group. resolveGroup turns a group name or number into
 * the gid that policy uses.
 */
#include "platform/xpc/peerCredentials.h"

#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace hxplatform::xpc {

bool readPeerCredentials(int fd, PeerCredentials& out) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // A short length means the kernel did not fill the whole ucred, which counts as no
    // credentials.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.gid = cred.gid;
    out.groups.clear();
    // Starts with room for 64 groups and retries at most four times.
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
            groups.resize(glen / sizeof(gid_t));
            out.groups = std::move(groups);
            return true;
        }
        // Errors other than ERANGE keep the credentials without supplementary groups and still
        // answer true.
        if (errno != ERANGE) return true;  // older kernels: the primary group still counts
        // On ERANGE the kernel reports the needed size in glen, and the buffer grows to that or to
        // double, whichever is larger: 64 with 100 needed becomes 100, while no hint doubles it to
        // 128.
        groups.resize(std::max<size_t>(glen / sizeof(gid_t), groups.size() * 2));
    }
    // After four ERANGE answers, groups stays empty and the primary gid alone decides.
    return true;
}

bool PeerPolicy::allows(const PeerCredentials& peer) const {
    // Root passes whether or not a client group is set.
    if (peer.uid == 0) return true;
    if (!clientGroup) return false;
    // The primary gid is checked first, then the supplementary list.
    if (peer.gid == *clientGroup) return true;
    return std::find(peer.groups.begin(), peer.groups.end(), *clientGroup) != peer.groups.end();
}

std::optional<gid_t> resolveGroup(const std::string& nameOrId) {
    if (nameOrId.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(nameOrId.c_str(), &end, 10);
    // A number only when the whole string parses without overflow and does not start with '-',
    // which strtoul would otherwise wrap; "100" gives 100, while "staff" stops at 's' and goes to
    // the name lookup.
    if (errno == 0 && end && *end == '\0' && nameOrId[0] != '-') return static_cast<gid_t>(n);
    group g{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    // A lookup error or a missing group gives nullopt.
    if (::getgrnam_r(nameOrId.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

}  // namespace hxplatform::xpc
