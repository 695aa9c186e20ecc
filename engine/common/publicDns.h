// Public DNS choice by product line: the overseas product lines
// use the overseas resolver, every other client the domestic one. The two
// resolvers are the public ones below unless the daemon's settings name
// others.
#pragma once

#include <string>

namespace hxproxy {

inline constexpr const char* kDomesticPublicDns = "223.5.5.5";
inline constexpr const char* kOverseasPublicDns = "8.8.8.8";

// Reads the product-line type of the configuration registry's client record:
// a slot the registry installs when it is created (the engine client creates
// it). Until then, and while the registry holds no client record, the type is
// empty.
using ProductLineSource = std::string (*)();
void setProductLineSource(ProductLineSource source);
bool productLineSourceInstalled();

// Process-wide; the helper's start sets them from its settings (IPv4 texts).
void setPublicDnsServers(const std::string& domestic, const std::string& overseas);
std::string getDomesticPublicDns();
std::string getOverseasPublicDns();

// By the running client's product line.
bool isOverseasProductLine();
std::string getPublicDnsServer();

// The same rules for a given product-line type (exact, case-sensitive).
bool isOverseasProductLine(const std::string& productLineType);
std::string getPublicDnsServer(const std::string& productLineType);

}  // namespace hxproxy
