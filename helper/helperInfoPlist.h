// The helper's information dictionary: the text its program file carries in
// a section of its own, so the application reads the version a helper file
// carries without running it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "helper/helperSettings.h"

namespace helper {

// The revision of the messages the helper sends, answered beside its version:
// the version text stays what the product names, while an application must
// tell a helper whose statuses name their run (2) from one of the build
// before, which answered the same version and named none.
inline constexpr const char* kMessageRevisionKey = "HXMessageRevision";

inline constexpr std::string_view kInfoPlistText =
    "{\"CFBundleIdentifier\":\"com.corvane.lumora.helper\","
    "\"CFBundleName\":\"com.corvane.lumora.helper\","
    "\"CFBundleInfoDictionaryVersion\":\"1.0\","
    "\"CFBundleShortVersionString\":\"1.0.0.2222\","
    "\"CFBundleVersion\":\"1\","
    "\"HXMessageRevision\":2}";
static_assert(kInfoPlistText.find(kHelperVersion) != std::string_view::npos);
static_assert(kInfoPlistText.find(kMessageRevisionKey) != std::string_view::npos);

// The text with its closing zero, as a program's main source places it (in
// the program file, not in a library the program loads) and hands it on:
//   [[gnu::used, gnu::section(".hx_info_plist")]] const auto kInfoPlist = helper::kInfoPlistBytes;
//   ... helper::useProgramInfoPlist(kInfoPlist.data());
inline constexpr auto kInfoPlistBytes = [] {
    std::array<char, kInfoPlistText.size() + 1> bytes{};
    for (std::size_t i = 0; i < kInfoPlistText.size(); ++i) bytes[i] = kInfoPlistText[i];
    return bytes;
}();

}  // namespace helper
