/*
 * Space trimming and two splitters: splitTrimmed drops pieces that are empty after trimming, while
 * splitEvery keeps every piece as it stands.
 */
#include "engine/common/textSplit.h"

namespace hxproxy {

std::string trimSpaces(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(' ');
    // When first is found, last is too, so the length is at least 1. For "  ab " first is 2 and
    // last is 3, giving "ab".
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> splitTrimmed(std::string_view text, std::string_view delimiter) {
    std::vector<std::string> pieces;
    auto keep = [&pieces](std::string_view piece) {
        std::string trimmed = trimSpaces(piece);
        if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
    };
    if (delimiter.empty()) {
        keep(text);
        return pieces;
    }
    size_t start = 0;
    // The text after the last delimiter is kept below. "a, ,b" split on "," gives "a" and "b",
    // because the blank middle piece is dropped.
    for (size_t at; (at = text.find(delimiter, start)) != std::string_view::npos; start = at + delimiter.size())
        keep(text.substr(start, at - start));
    keep(text.substr(start));
    return pieces;
}

std::vector<std::string> splitEvery(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1)
        pieces.emplace_back(text.substr(start, at - start));
    // The trailing piece is always added, so "a," gives "a" and an empty piece.
    pieces.emplace_back(text.substr(start));
    return pieces;
}

}  // namespace hxproxy
