/*
 * Checks, repairs and converts operator-given text byte by byte. codePointAt is the one UTF-8
 * decoder here: cleanUtf8, utf8ToWindows1252, firstCharacters, characterCount and shownInSentence
 * all walk the text through it, and the last four treat a byte it refuses as one character or one
 * escape. windows1252ToUtf8 and utf8ToWindows1252 share one 32-entry table for 0x80 to 0x9F, so
 * each byte maps to one code point and back again. eightBitText decides whether that conversion is
 * wanted at all, and unguardedCell undoes what guardedCell adds.
 */
#include "capture/clean_text.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace nira::capture {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The leads a spreadsheet may run as a formula; guardedCell and unguardedCell test the same set,
// so a guarded cell reads back unchanged.
bool formulaLead(char c) {
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// 0x80 to 0x9F; from 0xA0 on, Windows-1252 is Latin-1.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// One to three bytes, enough for any char16_t value; its one caller passes a byte or a table
// entry, all below U+10000. Example: U+20AC gives E2 82 AC.
void appendUtf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0U | (point >> 6U));
        out += static_cast<char>(0x80U | (point & 0x3FU));
    } else {
        out += static_cast<char>(0xE0U | (point >> 12U));
        out += static_cast<char>(0x80U | ((point >> 6U) & 0x3FU));
        out += static_cast<char>(0x80U | (point & 0x3FU));
    }
}

void appendEscaped(std::string& out, const char* format, unsigned value) {
    char escaped[12];
    std::snprintf(escaped, sizeof escaped, format, value);
    out += escaped;
}

}  // namespace

std::size_t codePointAt(std::string_view text, std::size_t at, char32_t& point) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char b = byte(0);
    if (b < 0x80) {
        point = b;
        return 1;
    }
    // Lead bytes C0, C1 and F5 up to FF, and a continuation byte standing first, get 0 and are
    // refused at once.
    const std::size_t more = b >= 0xC2 && b <= 0xDF   ? 1
                             : b >= 0xE0 && b <= 0xEF ? 2
                             : b >= 0xF0 && b <= 0xF4 ? 3
                                                      : 0;
    // The last continuation must lie inside the text, so a sequence cut by the text's end is
    // refused instead of read past it.
    if (more == 0 || at + more >= text.size()) {
        return 0;
    }
    // The lead keeps 5, 4 or 3 payload bits. Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 =
    // 0xE9, length 2.
    char32_t value = b & (0x3FU >> more);
    for (std::size_t k = 1; k <= more; ++k) {
        if ((byte(k) >> 6U) != 2) {
            return 0;
        }
        value = (value << 6U) | (byte(k) & 0x3FU);
    }
    // Overlong forms, surrogates (CESU-8's halves are no UTF-8) and what lies beyond U+10FFFF.
    static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (value < kLeast[more] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    point = value;
    return 1 + more;
}

bool nonCharacter(char32_t point) {
    // The mask clears the lowest bit, so both xFFFE and xFFFF of every plane match: 0x1FFFF &
    // 0xFFFE is 0xFFFE.
    return (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFEU) == 0xFFFEU;
}

bool eightBitText(std::string_view text) {
    bool broken = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            continue;
        }
        // A lead byte and its continuations, even as a surrogate or an overlong form, is UTF-8
        // (damaged); in an 8-bit code page such a run of letters and signs is next to unknown.
        const std::size_t more = byte >= 0xF0 && byte <= 0xF7   ? 3
                                 : byte >= 0xE0 && byte <= 0xEF ? 2
                                 : byte >= 0xC0 && byte <= 0xDF ? 1
                                                                : 0;
        // A run cut by the text's end is not shaped. Example: "caf\xE9" ends right after E9, so
        // that byte is broken and the text counts as 8-bit.
        bool shaped = more > 0 && i + more < text.size();
        for (std::size_t k = 1; shaped && k <= more; ++k) {
            shaped = (static_cast<unsigned char>(text[i + k]) >> 6U) == 2;
        }
        if (shaped) {
            return false;
        }
        broken = true;
    }
    return broken;
}

std::string windows1252ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 to 0x9F come from the table and every other byte is its own code point, so
        // the output holds at most three bytes a byte.
        appendUtf8(out, byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte);
    }
    return out;
}

std::optional<std::string> utf8ToWindows1252(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t point = 0;
        const std::size_t length = codePointAt(utf8, i, point);
        if (length == 0) {
            return std::nullopt;
        }
        i += length;
        // Latin-1's range becomes the byte of the same value; U+0080 to U+009F and everything
        // higher must be in the table, which also holds the five C1 controls, so those map back to
        // their own bytes.
        if (point < 0x80 || (point >= 0xA0 && point <= 0xFF)) {
            out += static_cast<char>(point);
            continue;
        }
        const char16_t* const end = std::end(kWindows1252High);
        const char16_t* const found = std::find(std::begin(kWindows1252High), end, point);
        if (found == end) {
            return std::nullopt;
        }
        out += static_cast<char>(0x80 + (found - std::begin(kWindows1252High)));
    }
    return out;
}

std::string cleanUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t point = 0;
        const std::size_t length = codePointAt(text, i, point);
        // A broken byte is replaced and skipped alone, so the next byte may start a valid
        // character; a non-character is replaced whole, one U+FFFD for all its bytes.
        if (length == 0 || nonCharacter(point)) {
            out += kReplacement;
            i += length == 0 ? 1 : length;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

std::string_view firstCharacters(std::string_view utf8, std::size_t most) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < most && at < utf8.size(); ++n) {
        char32_t point = 0;
        const std::size_t length = codePointAt(utf8, at, point);
        // A byte that is no UTF-8 counts as one character, as in characterCount, so the cut never
        // lands inside a valid sequence.
        at += length == 0 ? 1 : length;
    }
    return utf8.substr(0, at);
}

std::size_t characterCount(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < utf8.size(); ++n) {
        char32_t point = 0;
        const std::size_t length = codePointAt(utf8, at, point);
        at += length == 0 ? 1 : length;
    }
    return n;
}

std::string shownInSentence(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t point = 0;
        const std::size_t length = codePointAt(text, i, point);
        if (length == 0) {
            appendEscaped(out, "\\x%02X", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if ((point < 0x20 && point != '\n' && point != '\t') || point == 0x7F) {
            appendEscaped(out, "\\x%02X", static_cast<unsigned>(point));
        } else if (point >= 0x80 && point <= 0x9F) {
            appendEscaped(out, "\\u%04X", static_cast<unsigned>(point));
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

std::string guardedCell(std::string_view cell) {
    if (!cell.empty() && formulaLead(cell.front())) {
        return "'" + std::string(cell);
    }
    return std::string(cell);
}

std::string_view unguardedCell(std::string_view cell) {
    // Only an apostrophe before a formula lead is taken off, so a name such as 'tis keeps its
    // apostrophe.
    if (cell.size() >= 2 && cell.front() == '\'' && formulaLead(cell[1])) {
        cell.remove_prefix(1);
    }
    return cell;
}

}  // namespace nira::capture
