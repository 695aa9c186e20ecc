/*
 * Walks a TLS record one byte at a time as a state machine held in m_state, from 0 to 24. It
 * checks the record type, the versions and the handshake type, stores each fixed field in the
 * request, and follows the session id, cipher suite, compression and extension lengths. parseBytes
 * feeds consume one byte at a time and maps its Step to a RequestParseResult. From state 15 on,
 * consume counts each byte against m_extensionsRemaining and hands bytes of the server name
 * extension to serverNameByte, which keeps only the first host name in m_serverName. All progress
 * lives in the parser's members, so a parse that returned ParseIncomplete resumes with the next
 * buffer on the same objects.
 */
#include "engine/tlsparse/tlsClientHelloParse.h"

#include <algorithm>

namespace hxproxy {

namespace {

// Reads two bytes as a big-endian value, e.g. {0x01, 0x02} gives 258; every caller passes a vector
// that holds exactly two bytes.
uint16_t be16(const std::vector<uint8_t>& v) {
    return static_cast<uint16_t>((v[0] << 8) | v[1]);
}

// Real ClientHellos carry a few dozen extensions; an announced block length
// only sizes the first reservation.
constexpr size_t kMaxReservedExtensions = 64;

}  // namespace

RequestParseResult TLSClientHelloParse::parse(Request& request, const BufferPtr& buffer,
                                              size_t& parsedLength) {
    TLSClientHelloRequest& hello = dynamic_cast<TLSClientHelloRequest&>(request);
    // A null buffer parses as an empty one: the loop reports ParseIncomplete before it reads data.
    if (!buffer) return parseBytes(hello, nullptr, 0, parsedLength);
    return parseBytes(hello, buffer->c_data(), buffer->size(), parsedLength);
}

RequestParseResult TLSClientHelloParse::parseBytes(TLSClientHelloRequest& request, const uint8_t* data,
                                                   size_t size, size_t& parsedLength) {
    // parsedLength is raised before the bound check, so an empty buffer leaves it at 1, and a
    // 10-byte buffer that does not finish the hello leaves it at 11; with a caller starting at 0,
    // i indexes data in step with it.
    for (size_t i = 0;; ++i) {
        ++parsedLength;
        if (parsedLength > size) return ParseIncomplete;
        // consume never sets a state above 24, so a parser in such a state refuses every byte.
        if (m_state > 24) return ParseError;
        switch (consume(request, data[i])) {
            case Continue:
                break;
            case Complete:
                return ParseComplete;
            case Error:
                return ParseError;
        }
    }
}

TLSClientHelloParse::Step TLSClientHelloParse::consume(TLSClientHelloRequest& r, uint8_t c) {
    switch (m_state) {
        case 0:
            // Only a handshake record with major version 3, a minor version up to 3 and a
            // ClientHello handshake type gets past states 0 to 4, so other payloads fail within
            // the first five bytes.
            if (c != 22) return Error;
            r.m_contentType = c;
            m_state = 1;
            return Continue;
        case 1:
            if (c != 3) return Error;
            r.m_recordVersion.push_back(c);
            m_state = 2;
            return Continue;
        case 2:
            if (c > 3) return Error;
            r.m_recordVersion.push_back(c);
            m_state = 3;
            return Continue;
        case 3:
            // Length fields are kept as raw bytes and are not checked against the bytes that
            // follow.
            r.m_recordLength.push_back(c);
            if (r.m_recordLength.size() == 2) m_state = 4;
            return Continue;
        case 4:
            if (c != 1) return Error;
            r.m_handshakeType = c;
            m_state = 5;
            return Continue;
        case 5:
            r.m_handshakeLength.push_back(c);
            if (r.m_handshakeLength.size() == 3) m_state = 6;
            return Continue;
        case 6:
            r.m_clientVersion.push_back(c);
            if (r.m_clientVersion.size() == 2) m_state = 7;
            return Continue;
        case 7:
            r.m_random.push_back(c);
            if (r.m_random.size() == 32) m_state = 8;
            return Continue;
        case 8:
            r.m_sessionIdLength = c;
            r.m_sessionId.reserve(c);
            // A zero length skips the data state, because no byte could ever end that state; the
            // same holds for cipher suites and compression methods.
            m_state = c == 0 ? 10 : 9;
            return Continue;
        case 9:
            r.m_sessionId.push_back(c);
            if (r.m_sessionId.size() == r.m_sessionIdLength) m_state = 10;
            return Continue;
        case 10:
            r.m_cipherSuitesLength.push_back(c);
            if (r.m_cipherSuitesLength.size() == 2) {
                const uint16_t length = be16(r.m_cipherSuitesLength);
                r.m_cipherSuites.reserve(length);
                m_state = length == 0 ? 12 : 11;
            }
            return Continue;
        case 11:
            r.m_cipherSuites.push_back(c);
            if (r.m_cipherSuites.size() == be16(r.m_cipherSuitesLength)) m_state = 12;
            return Continue;
        case 12:
            r.m_compressionMethodsLength = c;
            r.m_compressionMethods.reserve(c);
            m_state = c == 0 ? 14 : 13;
            return Continue;
        case 13:
            r.m_compressionMethods.push_back(c);
            if (r.m_compressionMethods.size() == r.m_compressionMethodsLength) m_state = 14;
            return Continue;
        case 14:
            r.m_extensionsLength.push_back(c);
            if (r.m_extensionsLength.size() == 2) {
                m_extensionsRemaining = be16(r.m_extensionsLength);
                // An empty extensions block completes the parse at its second length byte, with no
                // server name.
                if (m_extensionsRemaining == 0) return Complete;
                // Each extension needs at least 4 bytes of type and length, so a 400-byte block
                // reserves 100 entries, which the cap lowers to 64.
                r.m_extensions.reserve(std::min<size_t>(m_extensionsRemaining / 4, kMaxReservedExtensions));
                m_state = 15;
            }
            return Continue;
        default:
            break;
    }

    // Inside the extensions block: every byte counts against its length, and
    // the parse ends with the block's last byte, whatever field it falls in.
    if (m_extensionsRemaining == 0) return Error;
    --m_extensionsRemaining;
    Step step = Continue;
    switch (m_state) {
        case 15:
            r.m_extensions.emplace_back();
            r.m_extensions.back().type.push_back(c);
            m_state = 16;
            break;
        case 16:
            r.m_extensions.back().type.push_back(c);
            m_state = 17;
            break;
        case 17: {
            TlsExtension& ext = r.m_extensions.back();
            ext.length.push_back(c);
            if (ext.length.size() != 2) break;
            const uint16_t length = be16(ext.length);
            // Type 0,0 is the server name extension: its length seeds m_serverNameListRemaining
            // and its bytes go through serverNameByte, while any other type is copied into data. A
            // zero length goes straight on to the next extension.
            if (ext.type[0] != 0 || ext.type[1] != 0) {
                ext.data.reserve(length);
                m_state = length == 0 ? 15 : 18;
            } else {
                r.m_serverNameListLength = length;
                m_serverNameListRemaining = length;
                m_state = length == 0 ? 15 : 19;
            }
            break;
        }
        case 18: {
            TlsExtension& ext = r.m_extensions.back();
            ext.data.push_back(c);
            if (ext.data.size() == be16(ext.length)) m_state = 15;
            break;
        }
        case 19:
        case 20:
        case 21:
        case 22:
        case 23:
        case 24:
            step = serverNameByte(r, c);
            break;
        default:
            return Error;
    }
    // Only a Continue becomes Complete at the block's end. A Complete or Error from serverNameByte
    // is returned as it is, so the parse can also end inside the block.
    if (step == Continue && m_extensionsRemaining == 0) return Complete;
    return step;
}

// Handles one byte of the server name extension in states 19 to 24, and counts it against the
// extension's length before it is stored.
TLSClientHelloParse::Step TLSClientHelloParse::serverNameByte(TLSClientHelloRequest& r, uint8_t c) {
    // An entry that runs past its extension is malformed.
    if (m_serverNameListRemaining == 0) return Error;
    --m_serverNameListRemaining;
    TlsExtension& ext = r.m_extensions.back();
    switch (m_state) {
        case 19:
            // Each entry starts a new TlsServerName; its first two bytes are kept as listLength
            // and also in the extension's data.
            r.m_serverNames.emplace_back();
            r.m_serverNames.back().listLength.push_back(c);
            ext.data.push_back(c);
            m_state = 20;
            return Continue;
        case 20:
            ext.data.push_back(c);
            r.m_serverNames.back().listLength.push_back(c);
            m_state = 21;
            return Continue;
        case 21:
            ext.data.push_back(c);
            // The third byte is the name type: a list that ends on it completes the parse, zero
            // leads to a host-name length (state 23), and any other value leads to raw entry data
            // (state 22).
            if (m_serverNameListRemaining == 0) return Complete;
            m_state = c != 0 ? 22 : 23;
            return Continue;
        case 22:
            // Bytes of an entry that is not a host name are stored until either count reaches
            // zero; the byte that uses up a count completes the parse and is not stored.
            if (m_extensionsRemaining == 0 || m_serverNameListRemaining == 0) return Complete;
            r.m_serverNames.back().data.push_back(c);
            return Continue;
        case 23: {
            TlsServerName& entry = r.m_serverNames.back();
            entry.nameLength.push_back(c);
            ext.data.push_back(c);
            if (entry.nameLength.size() != 2) return Continue;
            const uint16_t length = be16(entry.nameLength);
            // A length of 5 sets m_nameRemaining to 5, and the next 5 bytes fill m_serverName
            // unless a first name is already complete.
            if (length != 0) {
                m_nameRemaining = length;
                if (!m_serverNameDone) r.m_serverName.reserve(length);
                m_state = 24;
                return Continue;
            }
            // An empty host name may only end the list.
            return m_serverNameListRemaining == 0 ? Complete : Error;
        }
        case 24:
            // Once the name's own bytes are read, state 24 consumes the rest of the list without
            // storing it, and returns to state 15 when both counts are zero.
            if (m_nameRemaining > 0) {
                if (!m_serverNameDone) r.m_serverName.push_back(static_cast<char>(c));
                if (--m_nameRemaining == 0) m_serverNameDone = true;
            }
            // Further entries of the list are skipped: the first host name
            // is the one callers use.
            if (m_nameRemaining == 0 && m_serverNameListRemaining == 0) m_state = 15;
            return Continue;
        default:
            return Error;
    }
}

}  // namespace hxproxy
