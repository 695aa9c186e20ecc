// What the service manager hands a socket-started daemon: its listening
// socket (systemd's LISTEN_FDS protocol), or nothing when started by hand.
#pragma once

namespace hxplatform::launchd {

// The first passed descriptor when it is a listening Unix stream socket
// meant for this process; -1 otherwise. The variables are cleared so that
// children do not take the socket for theirs.
int activationSocket();

}  // namespace hxplatform::launchd
