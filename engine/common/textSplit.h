// Trimming and splitting of configuration texts: the one version the
// engine's parsers share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hxproxy {

// `text` without leading and trailing spaces (0x20 only; tabs stay).
std::string trimSpaces(std::string_view text);
// The pieces between occurrences of `delimiter`, each trimmed of spaces,
// empty ones dropped; an empty delimiter gives the trimmed text alone.
std::vector<std::string> splitTrimmed(std::string_view text, std::string_view delimiter);
// Every piece between occurrences of `separator` as it stands: n separators
// give n + 1 pieces, the empty text one empty piece.
std::vector<std::string> splitEvery(std::string_view text, char separator);

}  // namespace hxproxy
