/*
 * Turns what a TransmitterTable has heard into a line-based text record and back, so that counts
 * and times outlast a run. keptText writes a header line, a `tests` line, a `supervised-since`
 * line when the table supervises, one `heard` line for each transmitter heard, and `end`. readKept
 * checks each line in turn and throws a sentence that names the line. writeKept writes to a
 * sibling ".new" file and renames it over the record. loadKept reads the record, and when it
 * cannot be parsed renames it aside under a seconds stamp. restoreKept merges a loaded record into
 * a table through keepHeard.
 */
#include "capture/transmitter_store.hpp"

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace nira::capture {

namespace {

// The first line of every record; readKept refuses any text whose first line differs from it in
// even one character.
constexpr std::string_view kHeader = "nira7 transmitters heard 1";

// Kept as whole milliseconds since the wall clock's epoch; any finer part is dropped by the cast,
// toward zero.
std::int64_t millisOf(TimePoint at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The inverse of millisOf: a value it gave comes back as the same millisecond.
TimePoint fromMillis(std::int64_t ms) {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

// True only when the whole word is one number in `base`: "12x", "" or a value too large for Number
// all fail, because from_chars must reach the word's end without error.
template <typename Number>
bool numberOf(std::string_view word, Number& out, int base = 10) {
    const auto [end, failed] = std::from_chars(word.data(), word.data() + word.size(), out, base);
    return failed == std::errc() && end == word.data() + word.size();
}

// Splits on single spaces and skips empty words, so "a  b" gives two words and leading or trailing
// spaces vanish; a tab is not a separator.
std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        // find gives npos when no space is left, and min clamps that to the line's end.
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) {
            words.push_back(line.substr(at, end - at));
        }
        at = end + 1;
    }
    return words;
}

}  // namespace

std::string keptText(const TransmitterTable& table) {
    std::string out(kHeader);
    out += "\n";
    out += "tests " + std::to_string(table.testMessages()) + "\n";
    // Written only while the table supervises; restoreKept only uses it when the table supervises
    // then.
    if (table.missingAfter()) {
        out += "supervised-since " + std::to_string(millisOf(table.supervisedSince())) + "\n";
    }
    for (const Transmitter& t : table.rows()) {
        // Rows never heard, such as listed ones still silent, are left out; their names live in
        // the site's list.
        if (!t.heard()) {
            continue;
        }
        // Seven words, as readKept expects: the ID's hex text, messages, repeats, first and last
        // heard in milliseconds, then every byte of the last message as two hex digits with no
        // space between.
        out += "heard " + idText(t.id) + " " + std::to_string(t.messages) + " " +
               std::to_string(t.repeats) + " " + std::to_string(millisOf(t.firstHeard)) + " " +
               std::to_string(millisOf(t.lastHeard)) + " ";
        for (const std::uint8_t byte : t.last) {
            out += receiver::hexByte(byte);
        }
        out += "\n";
    }
    // A record without this line is taken as cut short and refused.
    return out + "end\n";
}

KeptHeard readKept(std::string_view text) {
    KeptHeard kept;
    std::size_t number = 0;
    bool ended = false;
    // Names the line counted so far, which is the line being checked when it is called.
    const auto fail = [&](const std::string& why) {
        throw std::runtime_error("line " + std::to_string(number) + ": " + why);
    };
    if (text.empty()) {
        throw std::runtime_error("it is empty");
    }
    // After a final "end\n", `at` reaches the text's size and the loop stops, so that newline does
    // not count as an empty line after the end.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (number == 1) {
            if (line != kHeader) {
                fail("not a record of transmitters heard");
            }
            continue;
        }
        // Any line after `end`, even a blank one, is refused.
        if (ended) {
            fail("more after its end");
        }
        const std::vector<std::string_view> words = wordsOf(line);
        if (words.empty()) {
            fail("an empty line");
        }
        // Each keyword must have exactly its number of words: "tests 3 4" falls through to "not
        // understood". A later tests or supervised-since line overwrites an earlier one.
        if (words[0] == "end" && words.size() == 1) {
            ended = true;
        } else if (words[0] == "tests" && words.size() == 2) {
            if (!numberOf(words[1], kept.testMessages)) {
                fail("the count of test messages is no number");
            }
        } else if (words[0] == "supervised-since" && words.size() == 2) {
            std::int64_t ms = 0;
            if (!numberOf(words[1], ms)) {
                fail("the beginning of supervision is no time");
            }
            kept.supervisedSince = fromMillis(ms);
        } else if (words[0] == "heard" && words.size() == 7) {
            Transmitter t;
            const auto id = parseTransmitterId(words[1]);
            std::int64_t first = 0;
            std::int64_t last = 0;
            // A row claiming zero messages is refused, as is a last message that is not exactly
            // two hex digits per byte.
            if (!id || !numberOf(words[2], t.messages) || !numberOf(words[3], t.repeats) ||
                !numberOf(words[4], first) || !numberOf(words[5], last) ||
                // First heard may be after last heard: the wall clock set back between them.
                words[6].size() != t.last.size() * 2 || t.messages == 0) {
                fail("not a transmitter heard");
            }
            for (std::size_t i = 0; i < t.last.size(); ++i) {
                // Each pair of digits is parsed in base 16, in either case; a sign or a "0x"
                // prefix fails.
                if (!numberOf(words[6].substr(i * 2, 2), t.last[i], 16)) {
                    fail("its last message is not hex");
                }
            }
            t.id = *id;
            t.firstHeard = fromMillis(first);
            t.lastHeard = fromMillis(last);
            t.silentSince = t.lastHeard;  // read at the start, before any step was seen
            kept.rows.push_back(std::move(t));
        } else {
            fail("not understood");
        }
    }
    if (!ended) {
        throw std::runtime_error("it ends before its last line (cut short)");
    }
    return kept;
}

bool writeKept(const std::filesystem::path& file, const TransmitterTable& table,
               std::string& error) {
    // The new file sits next to the record, in the same folder, so the rename below replaces the
    // record in one step.
    const std::filesystem::path fresh = file.string() + ".new";
    std::error_code ignored;
    // A failure here is not reported itself; the open below then fails and that is what gets
    // reported.
    std::filesystem::create_directories(file.parent_path(), ignored);
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out << keptText(table);
        // Flushed before the check so that a write the disk refuses shows in the stream's state
        // now, not at close.
        out.flush();
        if (!out) {
            error = "the record of transmitters heard \"" + file.string() +
                    "\" cannot be written (the disk is full or refuses it)";
            // Closed before the half-written file is removed.
            out.close();
            std::filesystem::remove(fresh, ignored);
            return false;
        }
    }
    std::error_code failed;
    // Replaces an existing record; on failure the old record is left as it was and the new file is
    // removed.
    std::filesystem::rename(fresh, file, failed);
    if (failed) {
        error = "the record of transmitters heard \"" + file.string() +
                "\" cannot be replaced: " + failed.message();
        std::filesystem::remove(fresh, ignored);
        return false;
    }
    return true;
}

std::optional<KeptHeard> loadKept(const std::filesystem::path& file, std::string& said) {
    std::ostringstream text;
    {
        // Closed before it may be set aside: Windows renames no file that is open.
        std::ifstream in(file, std::ios::binary);
        // A file that cannot be opened is taken as the first run, and nothing is said.
        if (!in) {
            return std::nullopt;  // the first run
        }
        text << in.rdbuf();
    }
    try {
        return readKept(text.str());
    } catch (const std::exception& e) {
        // Seconds since the epoch make each set-aside name differ from the last, unless two fail
        // within one second.
        const auto stamp =
            std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch())
                .count();
        const std::filesystem::path aside = file.string() + ".damaged-" + std::to_string(stamp);
        std::error_code failed;
        // When this rename fails, the unreadable record stays in place and `said` says so.
        std::filesystem::rename(file, aside, failed);
        said = "the record of transmitters heard \"" + file.string() + "\" cannot be read (" +
               e.what() + "); " +
               (failed ? "it is left as it is" : "it is set aside as \"" + aside.string() + "\"") +
               " and the count starts afresh";
        return std::nullopt;
    }
}

// keepHeard sums each kept row's counts into the table's row, adding the row when the table lacks
// it. The kept start of supervision is used only when the table supervises now, and only when it
// is earlier, so supervision can only be taken back, never forward.
void restoreKept(TransmitterTable& table, const KeptHeard& kept) {
    for (const Transmitter& t : kept.rows) {
        table.keepHeard(t);
    }
    table.addTestMessages(kept.testMessages);
    if (table.missingAfter() && kept.supervisedSince &&
        *kept.supervisedSince < table.supervisedSince()) {
        table.setSupervisedSince(*kept.supervisedSince);
    }
}

}  // namespace nira::capture
