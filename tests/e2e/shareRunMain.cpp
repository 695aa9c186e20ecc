// A sharing run of the helper's engine on its own: the helper's process
// set-up from the helper's own options, then the tun input of the sharing
// mode (LAN alias and IP forwarding), up until SIGTERM, which stops it as the
// engine's stop does. Tests kill it to leave what a crashed sharing run leaves.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/make_shared.hpp>

#include "engine/client/tunInput.h"
#include "helper/helperSettings.h"
#include "helper/processSetup.h"

int main(int argc, char** argv) {
    helper::HelperSettings settings;
    std::string error;
    if (!helper::parseHelperSettings(std::vector<std::string>(argv + 1, argv + argc), settings, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    helper::setUpProcess(settings);
    auto io = boost::make_shared<boost::asio::io_context>();
    auto work = boost::asio::make_work_guard(*io);
    hxproxy::TunInput input(nullptr, io);
    input.setMacShareMode(true);
    boost::asio::signal_set signals(*io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code&, int) {
        input.stop();
        work.reset();
    });
    boost::asio::post(*io, [&] {
        input.start(false);
        std::printf("sharing on %s as %s\n", input.getBestIfName().c_str(), input.getShareGatewayIp().c_str());
        std::fflush(stdout);
    });
    io->run();
    return 0;
}
