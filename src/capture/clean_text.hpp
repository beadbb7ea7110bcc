#pragma once
// Text the operator gave (names in the site's list, the list's own bytes) on its way out of the
// program: valid UTF-8 wherever it goes, no control character acting on a terminal, no cell a
// spreadsheet runs as a formula. No Qt.

#include <cstddef>
#include <optional>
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

// Whether the text is in an 8-bit code page, not UTF-8: some byte is no UTF-8, and no run of
// bytes has UTF-8's shape (a lead byte and its continuations), not even a damaged one.
bool eightBitText(std::string_view text);

// Windows-1252, what a Western system's spreadsheet writes as plain CSV, as UTF-8. The five bytes
// it leaves undefined become the C1 controls of the same number, as Windows reads them: every
// byte is one character, and the way back gives the same bytes.
std::string windows1252ToUtf8(std::string_view text);
// The way back; nullopt when a character has no byte in Windows-1252.
std::optional<std::string> utf8ToWindows1252(std::string_view utf8);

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
