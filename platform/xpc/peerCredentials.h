// Who is on the other end of a Unix socket, as the kernel recorded it at
// connect time, and the rule that decides whether such a peer may call us.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace hxplatform::xpc {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;  // supplementary groups (SO_PEERGROUPS)
};

// False when the kernel gives no credentials for fd.
bool readPeerCredentials(int fd, PeerCredentials& out);

struct PeerPolicy {
    // The application's group; without it only root may call.
    std::optional<gid_t> clientGroup;

    bool allows(const PeerCredentials& peer) const;
};

// A group given by name or number; nullopt when it does not exist.
std::optional<gid_t> resolveGroup(const std::string& nameOrId);

}  // namespace hxplatform::xpc
