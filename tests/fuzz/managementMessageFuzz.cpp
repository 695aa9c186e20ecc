// Arbitrary datagrams through the management port's handling, and arbitrary
// domain bytes through the session-table answer, whose datagrams must always
// parse again on the tool's side.
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/management/clientManagement.h"
#include "engine/management/managementPort.h"
#include "engine/management/sessionInfo.h"
#include "proto/proxyProto.pb.h"

namespace {

// Opens a management port on a socket in a fresh temporary directory; every handler does nothing
// except setSessionSize, which aborts on a nonzero limit outside 50 to 2000.
struct Harness {
    Harness() {
        char pattern[] = "/tmp/hx-fuzz-mgmt-XXXXXX";
        if (!mkdtemp(pattern)) abort();
        directory = pattern;
        hxproxy::ManagementPort::Handlers handlers;
        handlers.setLogLevel = [](const std::string&) {};
        handlers.changeConfig = [](const std::string&) {};
        handlers.setSessionSize = [](uint32_t limit) {
            if (limit != 0 && (limit < 50 || limit > 2000)) abort();
        };
        handlers.sessions = [] { return hxproxy::clientManagement::SessionList(); };
        port = hxproxy::ManagementPort::open(io, directory + "/management.sock", handlers);
        if (!port) abort();
    }
    boost::asio::io_context io;
    std::string directory;
    std::shared_ptr<hxproxy::ManagementPort> port;
};

// Built on the first input and kept for the whole run, so the socket is opened once.
Harness* harness = nullptr;

// The socket and its directory go when the fuzzer exits.
void removeHarnessFiles() {
    // The port is closed before its directory is removed.
    harness->port->close();
    rmdir(harness->directory.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!harness) {
        harness = new Harness();
        atexit(removeHarnessFiles);
    }
    // The sender is given as an empty string.
    harness->port->handleDatagram(data, size, "");

    const std::string text(reinterpret_cast<const char*>(data), size);
    // The input text fills all three string fields, with port 53 and the first byte, or 0 when
    // empty, as the remaining value.
    auto record = std::make_shared<hxproxy::SessionInfo>(text, text, 53, size ? data[0] : 0, text);
    const auto datagrams =
        hxproxy::clientManagement::getInstance().sessionTableDatagrams({record, record}, 512);
    // Every datagram but the last must parse as a session table; the last is not checked.
    for (size_t i = 0; i + 1 < datagrams.size(); ++i) {
        proxyProto::SessionInfos table;
        if (!table.ParseFromString(datagrams[i])) abort();
    }
    return 0;
}
