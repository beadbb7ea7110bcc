#pragma once
// The site's list of transmitters: a CSV file the operator keeps (UTF-8 or Windows-1252, a header
// line, an `id` column of six hex digits or twelve Smart letters, a `name` column, any others). No
// Qt.
//
// A save writes back everything the file had, byte for byte where nothing changed: other
// columns, bad lines, lines that gave an ID again, the header, the separator, the line ends and
// a byte order mark. Only a changed name is written anew, and transmitters not in the file are
// added at its end.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nira::capture {

// The three ID bytes of an event, big-endian in the low 24 bits.
using TransmitterId = std::uint32_t;

// "1A2B3C", as the log shows the ID.
std::string idText(TransmitterId id);
// The twelve Smart pins' letters, A0 to D0: "HLFDHLFDHLFD".
std::string smartLetters(TransmitterId id);
// Six hex digits or twelve of H, L, F, D (either case; blanks around are ignored).
std::optional<TransmitterId> parseTransmitterId(std::string_view text);

struct ListProblem {
    std::size_t line = 0;  // 1-based, where the record starts
    std::string text;
};

// What a list's reading tells: the first few problems word for word, then only their number (a
// million bad lines are one sentence, not a million).
struct ListProblems {
    explicit ListProblems(std::size_t most = 20) : tellAtMost(most) {}
    std::size_t tellAtMost;
    std::vector<ListProblem> told;
    std::size_t more = 0;  // after those told
    // A sentence about the file as a whole (how it was read), or empty.
    std::string aboutFile;
    void add(std::size_t line, std::string text);
    std::size_t total() const { return told.size() + more; }
    // "and 999,980 more lines not used", or empty.
    std::string moreText() const;
};

// Bounds on what is read as a list: anything beyond them is refused or cut with a sentence, so
// no file given makes the program wait, grow or run without end.
struct ListLimits {
    std::size_t fileBytes = 64U << 20U;
    std::size_t lineBytes = 64U << 10U;
    std::size_t nameCharacters = 256;
};

struct ListReading {
    ListLimits limits;
    // Only the IDs and names, not what a save writes back (a front end that never saves).
    bool entriesOnly = false;
    // Only the first line (the columns): a list refused as a whole is known before the rest.
    bool headerOnly = false;
    // Told every few thousand lines: bytes read and all; false stops the reading (cancelled).
    std::function<bool(std::size_t done, std::size_t total)> progress;
};

class ListCancelled : public std::runtime_error {
  public:
    ListCancelled() : std::runtime_error("the reading of the transmitter list was cancelled") {}
};

struct ListEntry {
    TransmitterId id = 0;
    std::string name;
};

class TransmitterList {
  public:
    TransmitterList();  // an empty list with the header "id,name"

    // The file's text. Bad lines and repeated IDs are told in `problems` and kept for the save;
    // a file without an `id` column in its first line is refused with a sentence
    // (std::runtime_error). Names are valid UTF-8, cut to the limit's length.
    static TransmitterList parse(std::string_view text, ListProblems& problems,
                                 const ListReading& reading = {});
    static TransmitterList parse(std::string_view text, std::vector<ListProblem>& problems);

    // The file at `path`, read as above. Only a regular file within the limit's size is read: a
    // FIFO, a device, a socket, a folder, a file too large or one that cannot be read is refused
    // with a sentence (std::runtime_error) that does not name the file.
    static TransmitterList read(const std::filesystem::path& path, ListProblems& problems,
                                const ListReading& reading = {});

    const std::vector<ListEntry>& entries() const { return entries_; }
    char separator() const { return separator_; }
    bool hasByteOrderMark() const { return !bom_.empty(); }

    // A file that is not UTF-8 (and has no byte order mark) was read as Windows-1252, as a
    // Western system's spreadsheet writes plain CSV.
    bool readAsWindows1252() const { return windows1252_; }

    // The file's text with these names (a listed ID not given keeps its name), and the entries
    // given whose IDs the file lacks appended in their order. In the file's own encoding: a list
    // read as Windows-1252 is written so, unless a name holds a character it lacks; then, so
    // that nothing typed is lost, the whole file is written as UTF-8 with a byte order mark, and
    // `becameUtf8` says so.
    std::string write(const std::vector<ListEntry>& current, bool* becameUtf8 = nullptr) const;

  private:
    struct Line {
        std::string raw;  // the record as read, its line end included
        std::vector<std::string> fields;
        std::optional<TransmitterId> id;  // a good line's, the first with that ID
        std::string name;                 // a good line's name as read
    };
    std::string bom_;
    bool windows1252_ = false;
    std::string header_;  // as read, its line end included
    char separator_ = ',';
    std::string lineEnd_ = "\r\n";
    std::size_t idColumn_ = 0;
    std::optional<std::size_t> nameColumn_;
    std::size_t columns_ = 2;
    std::vector<Line> lines_;
    std::vector<ListEntry> entries_;
};

}  // namespace nira::capture
