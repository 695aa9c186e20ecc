// What a TCP input that resolves its first bytes calls once it knows them:
// the destination's host (port removed, may be empty), the application
// protocol ("http", "tls", a protocol ruler's name, or empty) and the input
// itself, so that the owner can create the flow's session.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace hxproxy {

class InputTransportBase;

using TcpSessionCallback = std::function<void(const std::string& host, const std::string& appProtocol,
                                              const std::shared_ptr<InputTransportBase>& self)>;

}  // namespace hxproxy
