/*
 * Defines the base's two constructors and its no-op onInputSent. Both copy the destination and
 * take the game id from it; the tunnel form also takes over the option list and the relay token
 * bytes.
 */
#include "engine/session/outputTransportBase.h"

#include <utility>

namespace hxproxy {

OutputTransportBase::OutputTransportBase(const EndPointAdapter& remote)
    : m_remoteEndpoint(remote), m_gameId(remote.getGameId()) {}

// m_gameId reads `remote` and not m_remoteEndpoint, so it does not depend on the members'
// declaration order.
OutputTransportBase::OutputTransportBase(const EndPointAdapter& remote, std::vector<uint8_t> options,
                                         uint32_t token, BufferPtr tokenBytes)
    : m_options(std::move(options)),
      m_token(token),
      m_tokenBytes(std::move(tokenBytes)),
      m_remoteEndpoint(remote),
      m_gameId(remote.getGameId()) {}

OutputTransportBase::~OutputTransportBase() = default;

void OutputTransportBase::onInputSent(size_t, BufferPtr) {}

}  // namespace hxproxy
