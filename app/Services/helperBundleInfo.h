#pragma once
// The information dictionary a helper executable carries in its ".hx_info_plist" ELF section, read
// from the file without running it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace hxapp {

inline constexpr char kHelperInfoSection[] = ".hx_info_plist";

// Nothing when the file is not a readable 64-bit ELF file, lacks the section or the section is not a
// JSON object.
std::optional<nlohmann::json> readHelperInfo(const std::string& path);

// Its "CFBundleShortVersionString", when that is text.
std::optional<std::string> readHelperVersion(const std::string& path);

}  // namespace hxapp
