// Host-rewrite pass of a TCP connection that was created with a replacement
// host: every request head the application sends is parsed, its Host header
// replaced and the host it named appended to the target as a "host" query
// parameter; the rewritten requests are passed on instead of the bytes sent.
// The lwIP TCP transport holds one per connection in Host-rewrite mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/tlsparse/httpRequest.h"
#include "engine/tlsparse/httpRequestParser.h"

namespace hxproxy {

class HttpHostRewriter {
public:
    explicit HttpHostRewriter(std::string cdnHost);

    // One segment as the application sent it: the bytes to pass on, null
    // when the segment only continues an unfinished request head (it is
    // taken all the same; the request follows, rewritten, once complete).
    // A body is passed on as it comes, never held: a segment that holds
    // nothing but body is given back itself.
    BufferPtr rewrite(const BufferPtr& segment);

    // Points the Host header at cdnHost and records the host the client
    // named in the request target.
    static void rewriteRequest(HttpRequest& request, const std::string& cdnHost);
    // Percent-encodes every byte outside the query characters of RFC 3986,
    // and "%" itself, so that a host:port stays as it is and no value can
    // break the request line.
    static std::string encodeQueryValue(const std::string& value);

    // The bytes of an unfinished request head as they were sent, for a
    // connection whose application stopped sending before completing it;
    // null when there are none. The half request is dropped.
    BufferPtr takeHeldBytes();

    bool hasHalfRequest() const { return m_halfHttpRequest.has_value(); }
    bool isPassingBody() const { return m_bodyParser.has_value(); }

private:
    // Parses one request head from `data`; the rewritten head, or the bytes
    // as sent when they are not HTTP, are appended to `out`. Gives the bytes
    // taken from `data`.
    size_t rewriteHead(const uint8_t* data, size_t size, std::string& out);
    // Walks the body being passed on; gives the bytes of `data` it takes.
    size_t passBody(const uint8_t* data, size_t size);

    std::string m_cdnHost;
    std::optional<HttpRequestParser> m_halfHttpParser;
    std::optional<HttpRequest> m_halfHttpRequest;
    // The parser of the request whose body is being passed on.
    std::optional<HttpRequestParser> m_bodyParser;
    // The bytes of segments that only fed the half request head: if the
    // request then turns out not to be HTTP they are passed on as they were
    // sent.
    std::vector<uint8_t> m_heldBytes;
};

}  // namespace hxproxy
