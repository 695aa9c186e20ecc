// The engine's shared free functions: address and text
// conversions, string splitting, interface and gateway lookups, a loopback
// UDP socket pair, random numbers and the wildcard matches.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hxplatform::netlink {
struct InterfaceEntry;
}

namespace hxproxy {

// Address and number texts.
std::string ipToString(uint32_t hostOrderIpv4);
uint32_t getV4MappedAddress(const uint8_t address[16]);
std::string formatAddressTail(const uint8_t address[16]);
bool isValidIp(const std::string& text);
// False for anything but a dotted IPv4 text in 10/8, 172.16/12 or 192.168/16.
bool isPrivateIpv4(const std::string& text);
std::string intToString(int32_t value);
int hexDigitValue(char c);
uint8_t protocolFromName(const std::string& name);
int32_t percent(int32_t a, int32_t b);

// Strings.
std::string toLower(std::string& text);
std::string getLowerBaseName(const std::string& path);
std::string trim(std::string& text);
std::vector<std::string> split(const std::string& text, const std::string& delimiter);
std::vector<std::string> splitByChar(const std::string& text, char delimiter);
void splitSkipEmpty(const std::string& text, char delimiter, std::vector<std::string>& out);
std::pair<std::string, std::string> splitHostPort(const std::string& text);
std::string getCurrentDirectory();
std::string emptyNetworkString();

// System and network lookups.
std::vector<std::string> resolveHostIpv4(const std::string& host);
std::string resolveFirstHostIpv4(const std::string& host);
std::string getDefaultGateway();
std::string getDefaultNetIfName();
bool getIPAddressbyIfName(const std::string& interfaceName, const std::string& gateway, std::string& address);
bool isSameSubnet(const std::string& first, const std::string& second, const std::string& mask);
std::string calculateNetworkAddress(const std::string& address, const std::string& mask);
std::string getLocalIp();
bool hasInterfaceAddress(const std::string& interfaceName, const std::string& address);
bool isAddressEqualBroadcast(const hxplatform::netlink::InterfaceEntry& entry);
// Two UDP sockets on 127.0.0.1, the first connected to the second: the first
// descriptor in the high 32 bits, the second in the low 32 bits; -1 on failure.
int64_t createUdpSocketPair();
// The same with the second socket connected to the first as well.
int64_t createConnectedUdpSocketPair();
bool isProcessRunning(const std::string& name);
uint64_t getSteadyTimeMs();
uint32_t getRandom();

// Patterns.
bool isDomainMatch(const std::string& pattern, const std::string& domain);
// Both texts are given by a pointer to their last character and a length.
bool wildcardMatch(const char* patternLast, size_t patternLength, const char* nameLast, size_t nameLength);
bool wildcardMatchWide(const char32_t* patternLast, size_t patternLength, const char32_t* nameLast,
                       size_t nameLength);

}  // namespace hxproxy
