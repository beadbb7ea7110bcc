#include "capture/clean_text.hpp"

#include <cstdio>

namespace nira::capture {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool formulaLead(char c) {
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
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
    const std::size_t more = b >= 0xC2 && b <= 0xDF   ? 1
                             : b >= 0xE0 && b <= 0xEF ? 2
                             : b >= 0xF0 && b <= 0xF4 ? 3
                                                      : 0;
    if (more == 0 || at + more >= text.size()) {
        return 0;
    }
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
    return (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFEU) == 0xFFFEU;
}

std::string cleanUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t point = 0;
        const std::size_t length = codePointAt(text, i, point);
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
    if (cell.size() >= 2 && cell.front() == '\'' && formulaLead(cell[1])) {
        cell.remove_prefix(1);
    }
    return cell;
}

}  // namespace nira::capture
