/*
 * Reads a site's transmitter list from CSV and writes it back with changed names while keeping the
 * operator's own lines. read checks the file's type and size and loads at most the limit, then
 * parse strips a BOM, takes Windows-1252 for text that cannot be UTF-8, picks the separator and
 * walks RecordReader's records: the header fixes the id and name columns, and each later row
 * becomes an entry or a problem in ListProblems. Unless only entries are wanted, every row is also
 * kept as a Line with its raw bytes, which write copies back unless its name changed, before
 * appending the entries the file lacks.
 */
#include "capture/transmitter_list.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "capture/clean_text.hpp"
#include "receiver/message.hpp"

namespace nira::capture {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t";

// Only spaces and tabs count as blanks; an all-blank field gives an empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

// One CSV record: the line number it starts on, its raw bytes including the line break, and its
// fields with quotes undone.
struct Record {
    std::size_t line = 0;
    std::string_view raw;
    std::vector<std::string> fields;
    bool unclosedQuote = false;
    bool tooLong = false;
};

// RFC 4180 records, one at a time: quoted fields may hold the separator, doubled quotes and line
// breaks. A record longer than the limit ends at the next line break and is only told.
class RecordReader {
  public:
    RecordReader(std::string_view text, char separator, std::size_t most)
        : text_(text), separator_(separator), most_(most) {}
    std::size_t at() const { return at_; }

    // Starts at at_ and leaves at_ on the next record's first byte; returns false only once the
    // text is used up, so a final line break yields no empty record.
    bool next(Record& record) {
        if (at_ >= text_.size()) {
            return false;
        }
        record.line = line_;
        record.fields.clear();
        record.unclosedQuote = false;
        record.tooLong = false;
        std::string field;
        bool quoted = false;
        const std::size_t start = at_;
        for (; at_ < text_.size(); ++at_) {
            // Checked before each byte, even inside quotes: the record then runs to the next line
            // break, and its line count is taken from the bytes skipped, replacing what the quoted
            // part had counted.
            if (at_ - start >= most_) {
                const std::size_t end = text_.find('\n', at_);
                at_ = end == std::string_view::npos ? text_.size() : end + 1;
                const std::string_view taken = text_.substr(start, at_ - start);
                line_ = record.line +
                        static_cast<std::size_t>(std::count(taken.begin(), taken.end(), '\n'));
                record.tooLong = true;
                record.fields.clear();
                record.raw = text_.substr(start, at_ - start);
                return true;
            }
            const char c = text_[at_];
            // A quote opens quoting anywhere in a field, not only at its start, and inside quotes
            // every byte, CR and LF included, is kept.
            if (quoted) {
                if (c == '"') {
                    if (at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
                        field += '"';
                        ++at_;
                    } else {
                        quoted = false;
                    }
                } else {
                    line_ += c == '\n' ? 1 : 0;
                    field += c;
                }
            } else if (c == '"') {
                quoted = true;
            } else if (c == separator_) {
                record.fields.push_back(std::move(field));
                field.clear();
            } else if (c == '\n') {
                ++at_;
                ++line_;
                break;
            } else if (c != '\r' || (at_ + 1 < text_.size() && text_[at_ + 1] != '\n')) {
                field += c;
            }
        }
        record.fields.push_back(std::move(field));
        // A quote still open at the text's end makes the rest of the file one record, told as
        // unclosed, unless the length limit cuts it first.
        record.unclosedQuote = quoted;
        record.raw = text_.substr(start, at_ - start);
        return true;
    }

  private:
    std::string_view text_;
    char separator_;
    std::size_t most_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
};

// Counts only in the first line, quoted text included, and a tie gives a comma. Example:
// "id;name;zone" has two semicolons and no comma, so ';'.
char separatorOf(std::string_view headerLine) {
    const auto end = headerLine.find('\n');
    const std::string_view first = headerLine.substr(0, end);
    const auto commas = std::count(first.begin(), first.end(), ',');
    const auto semicolons = std::count(first.begin(), first.end(), ';');
    // A spreadsheet in a locale whose decimal mark is a comma writes semicolons.
    return semicolons > commas ? ';' : ',';
}

std::string quotedField(std::string_view field, char separator) {
    // A field is quoted when it holds the separator, a quote or a line break, or has blanks at
    // either end that a reader would trim; quotes inside are doubled, so a"b becomes "a""b".
    if (field.find_first_of(std::string{separator, '"', '\r', '\n'}) == std::string_view::npos &&
        trimmed(field).size() == field.size()) {
        return std::string(field);
    }
    std::string out = "\"";
    for (const char c : field) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

std::string joined(const std::vector<std::string>& fields, char separator) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += quotedField(fields[i], separator);
    }
    return out;
}

// A name as the list gives it: valid UTF-8, without blanks around or the apostrophe that guards
// a formula-like cell.
std::string listedName(std::string_view field) {
    return cleanUtf8(unguardedCell(trimmed(field)));
}

bool blank(const std::vector<std::string>& fields) {
    return std::all_of(fields.begin(), fields.end(),
                       [](const std::string& field) { return trimmed(field).empty(); });
}

}  // namespace

std::string idText(TransmitterId id) {
    // The 24-bit ID as six characters, the form parseTransmitterId reads as six hex digits.
    return receiver::hexByte(static_cast<std::uint8_t>(id >> 16)) +
           receiver::hexByte(static_cast<std::uint8_t>(id >> 8)) +
           receiver::hexByte(static_cast<std::uint8_t>(id));
}

std::string smartLetters(TransmitterId id) {
    std::string out;
    // Twelve letters, two bits each from bit 23 down, the same order in which parseTransmitterId
    // reads its twelve-letter form.
    for (int shift = 22; shift >= 0; shift -= 2) {
        out += receiver::triStateLetter((id >> static_cast<unsigned>(shift)) & 3U);
    }
    return out;
}

std::optional<TransmitterId> parseTransmitterId(std::string_view text) {
    text = trimmed(text);
    TransmitterId id = 0;
    // Six hex digits, either case, make 24 bits. Example: "00a1FF" gives 0x00A1FF.
    if (text.size() == 6) {
        for (const char c : text) {
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            id = (id << 4U) | digit;
        }
        return id;
    }
    // Twelve letters of two bits each, H 0, D 1, F 2, L 3, first letter highest. Example: ten H
    // then D and L give (1 << 2) | 3 = 7.
    if (text.size() == 12) {
        for (const char c : text) {
            unsigned pair = 0;
            switch (c) {
                case 'H':
                case 'h':
                    pair = 0;
                    break;
                case 'L':
                case 'l':
                    pair = 3;
                    break;
                case 'F':
                case 'f':
                    pair = 2;
                    break;
                case 'D':
                case 'd':
                    pair = 1;
                    break;
                default:
                    return std::nullopt;
            }
            id = (id << 2U) | pair;
        }
        return id;
    }
    return std::nullopt;
}

// A list with no file behind it: header id,name with names in column 1; parse clears both before
// reading.
TransmitterList::TransmitterList() : header_("id,name\r\n"), nameColumn_(1) {}

void ListProblems::add(std::size_t line, std::string text) {
    // The first tellAtMost problems keep their text; later ones are only counted, for moreText.
    if (told.size() < tellAtMost) {
        told.push_back({line, std::move(text)});
    } else {
        ++more;
    }
}

std::string ListProblems::moreText() const {
    if (more == 0) {
        return {};
    }
    return "and " + std::to_string(more) + " more " + (more == 1 ? "line" : "lines") +
           " not used or changed, not told one by one";
}

TransmitterList TransmitterList::parse(std::string_view text, std::vector<ListProblem>& problems) {
    // No cap, so every problem is told; the note about the file's encoding is not passed on.
    ListProblems all(std::numeric_limits<std::size_t>::max());
    TransmitterList list = parse(text, all);
    problems = std::move(all.told);
    return list;
}

TransmitterList TransmitterList::parse(std::string_view text, ListProblems& problems,
                                       const ListReading& reading) {
    TransmitterList list;
    // The default header and name column are cleared so the list describes only what the file
    // holds.
    list.header_.clear();
    list.nameColumn_.reset();
    const std::size_t total = text.size();
    if (text.substr(0, kBom.size()) == kBom) {
        list.bom_ = kBom;
        text.remove_prefix(kBom.size());
    }
    // Only a file that cannot be UTF-8 is read as the spreadsheet's 8-bit code page.
    std::string decoded;
    // A BOM means UTF-8 whatever follows, so eightBitText is consulted only without one.
    if (list.bom_.empty() && eightBitText(text)) {
        decoded = windows1252ToUtf8(text);
        text = decoded;
        list.windows1252_ = true;
        problems.aboutFile =
            "is not UTF-8, so it was read as Windows-1252 (as a spreadsheet saves plain CSV)";
    }
    // Where the reading is, in the file's bytes.
    const auto done = [&](std::size_t at) {
        // At most 64 MB each: the product stays far inside 64 bits.
        return decoded.empty() ? list.bom_.size() + at
                               : at * total / std::max<std::size_t>(1, text.size());
    };
    // The separator is picked from at most one line's limit of bytes, and separatorOf looks only
    // up to the first line break.
    list.separator_ = separatorOf(text.substr(0, std::min(text.size(), reading.limits.lineBytes)));
    RecordReader records(text, list.separator_, reading.limits.lineBytes);
    Record header;
    if (!records.next(header)) {
        throw std::runtime_error(
            "The transmitter list is empty: its first line must name the "
            "columns, one of them \"id\"");
    }
    if (header.tooLong) {
        throw std::runtime_error("The transmitter list's first line is longer than " +
                                 std::to_string(reading.limits.lineBytes >> 10U) +
                                 " KiB: it must name the columns, one of them \"id\"");
    }
    bool hasId = false;
    // Names are compared trimmed and ASCII-lowered, so " ID" counts; the first id and the first
    // name column win, and later ones are ordinary columns.
    for (std::size_t column = 0; column < header.fields.size(); ++column) {
        const std::string name = lowered(trimmed(header.fields[column]));
        if (name == "id" && !hasId) {
            list.idColumn_ = column;
            hasId = true;
        } else if (name == "name" && !list.nameColumn_) {
            list.nameColumn_ = column;
        }
    }
    if (!hasId) {
        throw std::runtime_error(
            "The transmitter list has no \"id\" column: its first line must "
            "name the columns, one of them \"id\"");
    }
    list.columns_ = header.fields.size();
    list.header_ = std::string(header.raw);
    // Appended rows use the header's line ending; a header without a line break gives LF.
    if (header.raw.size() >= 2 && header.raw.substr(header.raw.size() - 2) == "\r\n") {
        list.lineEnd_ = "\r\n";
    } else {
        list.lineEnd_ = "\n";
    }
    if (reading.headerOnly) {
        return list;
    }
    std::unordered_map<TransmitterId, std::size_t> firstLine;
    Record record;
    for (std::size_t n = 0; records.next(record); ++n) {
        // Progress is given in the file's bytes: after decoding, the position in the decoded text
        // is scaled back, e.g. 550 of 1,100 decoded bytes of a 1,000-byte file is 500. It is
        // called on the first record and every 16,384th after, and a false answer stops the
        // reading with ListCancelled.
        if (reading.progress && n % 16384 == 0 && !reading.progress(done(records.at()), total)) {
            throw ListCancelled();
        }
        // With entriesOnly no raw bytes or fields are kept and lines_ stays empty, so such a list
        // holds only its entries.
        Line line{
            reading.entriesOnly ? std::string() : std::string(record.raw), {}, std::nullopt, {}};
        if (!reading.entriesOnly) {
            line.fields = record.fields;
        }
        const std::string_view idField =
            list.idColumn_ < record.fields.size() ? trimmed(record.fields[list.idColumn_]) : "";
        // The checks go in this order, and a line that is not accepted keeps no ID, so write
        // copies it back as read.
        if (record.tooLong) {
            problems.add(record.line, "the line is longer than " +
                                          std::to_string(reading.limits.lineBytes >> 10U) +
                                          " KiB; it is kept in the file as it is");
        } else if (record.unclosedQuote) {
            problems.add(record.line,
                         "a quote is opened and never closed; the line is "
                         "kept in the file as it is");
        } else if (blank(record.fields) ||
                   (!record.fields.empty() && trimmed(record.fields.front()).starts_with("#"))) {
            // Blank lines and notes are the operator's: kept, not told.
        } else if (const auto id = parseTransmitterId(idField); !id) {
            // The field is shown cleaned, cut to 40 characters and escaped so it cannot act on a
            // terminal; whether the ellipsis follows depends on the field's length in bytes.
            problems.add(record.line,
                         "\"" + shownInSentence(firstCharacters(cleanUtf8(idField), 40)) +
                             (idField.size() > 40 ? "…" : "") +
                             "\" is not a transmitter ID (six hex digits or twelve of the "
                             "letters H, L, F, D); the line is kept in the file as it is");
        } else if (const auto seen = firstLine.find(*id); seen != firstLine.end()) {
            // The first line's entry is kept; firstLine maps each accepted ID to its line just for
            // this message.
            problems.add(record.line, idText(*id) + " is given again (first on line " +
                                          std::to_string(seen->second) + "); the first is used");
        } else {
            firstLine.emplace(*id, record.line);
            line.id = id;
            // No name column, or a row too short to reach it, gives an empty name.
            std::string name = list.nameColumn_ && *list.nameColumn_ < record.fields.size()
                                   ? listedName(record.fields[*list.nameColumn_])
                                   : std::string();
            if (characterCount(name) > reading.limits.nameCharacters) {
                name = std::string(firstCharacters(name, reading.limits.nameCharacters));
                problems.add(record.line, idText(*id) + "'s name is longer than " +
                                              std::to_string(reading.limits.nameCharacters) +
                                              " characters; its first " +
                                              std::to_string(reading.limits.nameCharacters) +
                                              " are used");
            }
            // The name as used, cut or not, is what write compares with the current name to decide
            // whether to rebuild the line.
            line.name = name;
            list.entries_.push_back({*id, std::move(name)});
        }
        if (!reading.entriesOnly) {
            list.lines_.push_back(std::move(line));
        }
    }
    // One last call reports completion, and it can still cancel.
    if (reading.progress && !reading.progress(total, total)) {
        throw ListCancelled();
    }
    return list;
}

TransmitterList TransmitterList::read(const std::filesystem::path& path, ListProblems& problems,
                                      const ListReading& reading) {
    std::error_code code;
    // status follows symbolic links, so a link to a regular file is read like the file.
    const auto status = std::filesystem::status(path, code);
    if (code) {
        throw std::runtime_error("it cannot be read: " + code.message());
    }
    switch (status.type()) {
        case std::filesystem::file_type::regular:
            break;
        case std::filesystem::file_type::directory:
            throw std::runtime_error("it is a folder, not a file");
        case std::filesystem::file_type::fifo:
            throw std::runtime_error(
                "it is a FIFO (a named pipe), not a file: a list is read only from a file");
        case std::filesystem::file_type::character:
        case std::filesystem::file_type::block:
            throw std::runtime_error("it is a device, not a file: a list is read only from a file");
        case std::filesystem::file_type::socket:
            throw std::runtime_error("it is a socket, not a file: a list is read only from a file");
        default:
            throw std::runtime_error("it is not a file: a list is read only from a file");
    }
    const std::uintmax_t size = std::filesystem::file_size(path, code);
    // A size that cannot be learned is not refused here; the read below still stops one byte past
    // the limit.
    if (!code && size > reading.limits.fileBytes) {
        throw std::runtime_error("it is " + std::to_string(size >> 20U) +
                                 " MB, more than a list may be (" +
                                 std::to_string(reading.limits.fileBytes >> 20U) + " MB)");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("it cannot be read (this user may not, or it is gone)");
    }
    // Never more than the limit, whatever the file turned into since the look: a header alone
    // needs no more than a line.
    const std::size_t most =
        reading.headerOnly ? reading.limits.lineBytes + kBom.size() : reading.limits.fileBytes;
    // One byte more than expected, capped at the limit plus one, so a file that grew after its
    // size was taken is caught below. Example: with limit L, a larger file yields L + 1 bytes and
    // is refused.
    std::string text(std::min<std::uintmax_t>(code ? most : size, most) + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        throw std::runtime_error("it cannot be read: a read failed");
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    // A header-only read may stop early, since the rest of the file is not wanted.
    if (text.size() > most && !reading.headerOnly) {
        throw std::runtime_error("it is more than a list may be (" +
                                 std::to_string(reading.limits.fileBytes >> 20U) + " MB)");
    }
    if (reading.headerOnly) {
        // The first line only: a longer one is refused by the parse as such.
        const std::size_t end = text.find('\n');
        text.resize(end == std::string::npos ? text.size() : end + 1);
    }
    return parse(text, problems, reading);
}

std::string TransmitterList::write(const std::vector<ListEntry>& current, bool* becameUtf8) const {
    if (becameUtf8 != nullptr) {
        *becameUtf8 = false;
    }
    // emplace keeps the first of any repeated IDs in `current`.
    std::unordered_map<TransmitterId, const std::string*> names;
    for (const ListEntry& entry : current) {
        names.emplace(entry.id, &entry.name);
    }
    // Names need a column: a file without one gains it at the header's end.
    const bool anyName = std::any_of(current.begin(), current.end(),
                                     [](const ListEntry& entry) { return !entry.name.empty(); });
    std::size_t columns = columns_;
    std::optional<std::size_t> nameColumn = nameColumn_;
    std::string header = header_;
    if (!nameColumn && anyName) {
        // A missing name column is added after the last column, before the header's line break:
        // with ',' as separator, "id,zone\r\n" becomes "id,zone,name\r\n".
        nameColumn = columns++;
        const auto end = header.find_last_not_of("\r\n");
        header.insert(end == std::string::npos ? 0 : end + 1, std::string(1, separator_) + "name");
    }
    std::string out = bom_ + header;
    // The file's last line may lack a line break; one is added only when something follows it.
    const auto endLine = [&] {
        if (!out.empty() && out.back() != '\n') {
            out += lineEnd_;
        }
    };
    std::unordered_set<TransmitterId> inFile;
    for (const Line& line : lines_) {
        endLine();
        if (!line.id) {
            out += line.raw;
            continue;
        }
        inFile.insert(*line.id);
        const auto given = names.find(*line.id);
        // A line whose ID is not in `current`, or whose name is unchanged, is copied byte for
        // byte.
        if (given == names.end() || !nameColumn || *given->second == line.name) {
            out += line.raw;
            continue;
        }
        // Only a changed line is rebuilt from its parsed fields, widened to reach the name column;
        // its other fields are quoted again by quotedField, and it keeps or lacks a final line
        // break as before.
        std::vector<std::string> fields = line.fields;
        fields.resize(std::max(fields.size(), *nameColumn + 1));
        fields[*nameColumn] = guardedCell(*given->second);
        const bool ended = !line.raw.empty() && line.raw.back() == '\n';
        out += joined(fields, separator_) + (ended ? lineEnd_ : "");
    }
    // IDs in `current` that the file lacks are appended in `current`'s order, with the ID and the
    // name in their columns and every other cell empty.
    for (const ListEntry& entry : current) {
        if (inFile.count(entry.id) != 0) {
            continue;
        }
        endLine();
        std::vector<std::string> fields(columns);
        fields[idColumn_] = idText(entry.id);
        if (nameColumn) {
            fields[*nameColumn] = guardedCell(entry.name);
        }
        out += joined(fields, separator_) + lineEnd_;
    }
    if (!windows1252_) {
        return out;
    }
    // Every byte read came back as one character: lines not changed are the same bytes again.
    if (std::optional<std::string> bytes = utf8ToWindows1252(out)) {
        return std::move(*bytes);
    }
    // A name with no Windows-1252 byte makes the whole file UTF-8 with a BOM, so the next parse
    // takes it as UTF-8 instead of guessing.
    if (becameUtf8 != nullptr) {
        *becameUtf8 = true;
    }
    return std::string(kBom) + out;
}

}  // namespace nira::capture
