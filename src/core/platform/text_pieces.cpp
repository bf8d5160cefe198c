/*
 * Cuts, joins and trims text and looks up flag values in argument lists, using plain functions
 * that share no state.
 */
#include "core/platform/text_pieces.hpp"

namespace corvane::text {

// "a,,b" gives "a", "", "b" when empty pieces are kept and "a", "b" when dropped. A trailing
// separator leaves one last empty piece, subject to the same choice.
std::vector<std::string> split(std::string_view list, char separator, EmptyPieces empty) {
    std::vector<std::string> pieces;
    for (size_t start = 0;;) {
        const size_t at = list.find(separator, start);
        const size_t end = at == std::string_view::npos ? list.size() : at;
        if (end > start || empty == EmptyPieces::keep) pieces.emplace_back(list.substr(start, end - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) joined += separator;
        joined += pieces[i];
    }
    return joined;
}

std::string_view trim(std::string_view text, std::string_view characters) {
    const size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    // The result is a view into `text`, so it must not outlive those bytes.
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, std::string_view name) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != name) continue;
        if (i + 1 < arguments.size()) return arguments[i + 1];
        // The first match decides: when it is last, no value is returned.
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace corvane::text
