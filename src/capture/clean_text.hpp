#pragma once
// Text the operator gave (names in the site's list, the list's own bytes) on its way out of the
// program: valid UTF-8 wherever it goes, no control character acting on a terminal, no cell a
// spreadsheet runs as a formula. No Qt.

#include <cstddef>
#include <string>
#include <string_view>

namespace nira::capture {

// The code point that starts at `at`, and its length in bytes; 0 for what is no UTF-8 (a broken
// or cut sequence, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t codePointAt(std::string_view text, std::size_t at, char32_t& point);

// U+FDD0 to U+FDEF and the last two of every plane: kept from interchange, refused by strict
// consumers.
bool nonCharacter(char32_t point);

// The text as valid UTF-8: what is no UTF-8 becomes U+FFFD a byte, and so does a non-character.
std::string cleanUtf8(std::string_view text);

// At most `most` code points of valid UTF-8 text, cut on a character's boundary.
std::string_view firstCharacters(std::string_view utf8, std::size_t most);
std::size_t characterCount(std::string_view utf8);

// For a sentence a terminal or the system journal shows: control characters (C0 but the line
// break and the tab, DEL, C1) and bytes that are no UTF-8 as \xNN, so nothing given can clear
// or colour the operator's screen.
std::string shownInSentence(std::string_view text);

// A CSV cell that a spreadsheet would take as a formula (=, +, -, @, a tab or a CR first) gets a
// leading apostrophe; `unguardedCell` takes it off again when the program reads its own file.
std::string guardedCell(std::string_view cell);
std::string_view unguardedCell(std::string_view cell);

}  // namespace nira::capture
