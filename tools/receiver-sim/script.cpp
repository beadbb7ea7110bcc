/*
 * Turns a script's text into Steps: each line loses its "#" comment and trailing "\r", is split
 * into words, and goes by its first word through the kVerbs table to a reader that fills one Step
 * using Line's helpers, which throw ScriptError naming the file and line. It also keeps the
 * acknowledgement books the simulator uses while sending. acknowledgementsOwed models one read of
 * the analyser. accountSend uses it to move owed messages that will be read together with new
 * bytes into a separate merged queue. matchAcknowledgement pairs each "<" with the oldest owed
 * message.
 */
#include "script.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <sstream>

#include "receiver/message.hpp"

namespace nira::sim {

namespace {

// Splits only on spaces and tabs; runs of them collapse, so no word is ever empty. Any other
// character, "\r" included, stays part of a word.
std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// The whole text must be the number: from_chars takes no leading blank or "+", and an empty text
// fails. For an unsigned T, "-1" fails too.
template <typename T>
bool parseNumber(std::string_view text, T& value, int base = 10) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// One line of a script being read: its words, and what its verbs make of them.
class Line {
  public:
    // fileName_ is a reference and words_ are views into the script text, so a Line must not
    // outlive either; parseScript keeps each one to a single loop pass.
    Line(std::vector<std::string_view> words, const std::string& fileName, int number)
        : words_(std::move(words)), fileName_(fileName), number_(number) {}

    // Needs at least one word; parseScript skips lines without words before it builds a Line.
    std::string_view verb() const { return words_[0]; }
    std::string_view word(std::size_t i) const { return words_[i]; }
    std::size_t arguments() const { return words_.size() - 1; }

    [[noreturn]] void fail(const std::string& why) const {
        std::ostringstream message;
        message << fileName_ << ":" << number_ << ": " << why;
        throw ScriptError(message.str());
    }

    // The hex bytes from the first argument on; XX*N repeats a byte N times.
    std::vector<std::uint8_t> hexBytes() const {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 1; i < words_.size(); ++i) {
            std::string_view word = words_[i];
            unsigned repeat = 1;
            // "XX*N": the count after the star must parse and be 1 to 1000000. Example: "00*400"
            // gives 400 zero bytes, while "FF*" and "*3" both fail.
            if (const std::size_t star = word.find('*'); star != std::string_view::npos) {
                if (!parseNumber(word.substr(star + 1), repeat) || repeat == 0 ||
                    repeat > 1'000'000) {
                    fail("'" + std::string(word) +
                         "': a repeat count after '*' must be 1 to 1000000");
                }
                word = word.substr(0, star);
            }
            unsigned value = 0;
            // One or two hex digits in either case, so "100" is refused. The error quotes the
            // whole word, repeat count included.
            if (word.empty() || word.size() > 2 || !parseNumber(word, value, 16)) {
                fail("'" + std::string(words_[i]) +
                     "' is not a hex byte (one or two digits 0-9, A-F)");
            }
            bytes.insert(bytes.end(), repeat, static_cast<std::uint8_t>(value));
        }
        return bytes;
    }

    // A receiver message: the lead-in and exactly `count` bytes.
    void message(Step& step, StepKind kind, std::size_t count) const {
        // The length is checked after repeats are expanded, so "event 00*9" is nine bytes. With
        // the lead-in put in front, a test step is 3 bytes and an event step 10. The bytes are
        // taken as given; nothing here works out a checksum.
        const auto body = hexBytes();
        if (body.size() != count) {
            fail("'" + std::string(verb()) + "' takes " + std::to_string(count) +
                 " hex bytes, got " + std::to_string(body.size()));
        }
        step.kind = kind;
        step.bytes.push_back(static_cast<std::uint8_t>(receiver::kLeadIn));
        step.bytes.insert(step.bytes.end(), body.begin(), body.end());
    }

    int milliseconds(std::string_view word) const {
        int ms = 0;
        // from_chars reads a "-" for int, so a negative time reaches the ms < 0 test and fails
        // there.
        if (!parseNumber(word, ms) || ms < 0 || ms > 3'600'000) {
            fail("'" + std::string(word) + "' is not a time in milliseconds (0 to 3600000)");
        }
        return ms;
    }

    // A step waiting at most an optional time limit, `fallback` when none is given.
    void limited(Step& step, StepKind kind, int fallback) const {
        if (arguments() > 1) {
            fail("'" + std::string(verb()) + "' takes at most a time limit in milliseconds");
        }
        step.kind = kind;
        // With no argument the step waits at most fallback.
        step.milliseconds = arguments() == 1 ? milliseconds(words_[1]) : fallback;
    }

  private:
    std::vector<std::string_view> words_;
    const std::string& fileName_;
    int number_;
};

struct Verb {
    const char* name;
    // Readers are lambdas without captures, which convert to plain function pointers so the table
    // can be constexpr.
    void (*read)(const Line& line, Step& step);
};

constexpr Verb kVerbs[] = {
    {"test", [](const Line& line, Step& step) { line.message(step, StepKind::Test, 2); }},
    {"event", [](const Line& line, Step& step) { line.message(step, StepKind::Event, 9); }},
    {"raw",
     [](const Line& line, Step& step) {
         step.kind = StepKind::Raw;
         step.bytes = line.hexBytes();
         if (step.bytes.empty()) {
             line.fail("'raw' needs at least one hex byte");
         }
     }},
    {"wait",
     [](const Line& line, Step& step) {
         // A wait needs its time, so limited's fallback of 0 is never used here.
         if (line.arguments() != 1) {
             line.fail("'wait' takes one time in milliseconds");
         }
         line.limited(step, StepKind::Wait, 0);
     }},
    {"expect-ack", [](const Line& line,
                      Step& step) { line.limited(step, StepKind::ExpectAck, kDefaultAckLimitMs); }},
    {"wait-open", [](const Line& line,
                     Step& step) { line.limited(step, StepKind::WaitOpen, kDefaultOpenLimitMs); }},
    {"wait-file",
     [](const Line& line, Step& step) {
         if (line.arguments() < 1 || line.arguments() > 2) {
             line.fail("'wait-file' takes a file's path and at most a time limit in milliseconds");
         }
         step.kind = StepKind::WaitFile;
         // The path is taken word for word, so it cannot hold a blank or "#", which split and cut
         // the line.
         step.path = std::string(line.word(1));
         step.milliseconds =
             line.arguments() == 2 ? line.milliseconds(line.word(2)) : kDefaultFileLimitMs;
     }},
    {"drain", [](const Line& line,
                 Step& step) { line.limited(step, StepKind::Drain, kDefaultDrainLimitMs); }},
};

std::string verbList() {
    std::string list;
    const std::size_t count = std::size(kVerbs);
    for (std::size_t i = 0; i < count; ++i) {
        // Joins the names in table order as "test, event, …, wait-file or drain" for the
        // unknown-action message.
        list += i == 0 ? "" : (i + 1 == count ? " or " : ", ");
        list += kVerbs[i].name;
    }
    return list;
}

}  // namespace

std::vector<Step> parseScript(std::string_view text, const std::string& fileName) {
    std::vector<Step> steps;
    // Counts every line, blank and comment-only ones too, so a reported number matches the file.
    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t eol = text.find('\n');
        std::string_view content = text.substr(0, eol);
        // A last line without "\n" takes the rest and empties text; a final "\n" empties it as
        // well, so no extra line is counted.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        // A "#" anywhere starts a comment, even in the middle of a word.
        if (const std::size_t hash = content.find('#'); hash != std::string_view::npos) {
            content = content.substr(0, hash);
        }
        if (content.ends_with('\r')) {
            content.remove_suffix(1);
        }
        auto words = tokens(content);
        if (words.empty()) {
            continue;
        }
        const Line line(std::move(words), fileName, lineNumber);
        const auto* verb = std::find_if(std::begin(kVerbs), std::end(kVerbs),
                                        [&](const Verb& v) { return line.verb() == v.name; });
        if (verb == std::end(kVerbs)) {
            line.fail("unknown action '" + std::string(line.verb()) + "'; expected " + verbList());
        }
        Step step;
        // Kept for the simulator's missed messages, which name the script line of the step that
        // failed.
        step.line = lineNumber;
        verb->read(line, step);
        steps.push_back(std::move(step));
    }
    return steps;
}

int acknowledgementsOwed(std::vector<std::uint8_t>& unread,
                         const std::vector<std::uint8_t>& bytes) {
    // The new bytes join what was still unread, and the first kMaxChunk bytes form one read.
    // Whatever lies past that stays in unread for the next call. The result is at most 1, given
    // only when classifyChunk's kind of that chunk counts as acknowledged.
    unread.insert(unread.end(), bytes.begin(), bytes.end());
    const std::size_t size = std::min<std::size_t>(receiver::kMaxChunk, unread.size());
    const std::string chunk(reinterpret_cast<const char*>(unread.data()), size);
    unread.erase(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(size));
    return receiver::isAcknowledged(receiver::classifyChunk(chunk).kind) ? 1 : 0;
}

int accountSend(std::deque<OwedAck>& owed, std::deque<OwedAck>& merged,
                std::vector<std::uint8_t> unread, const std::vector<std::uint8_t>& bytes,
                const OwedAck& sent) {
    // The byte count at which the unread bytes began. Example: sent.end 30, 10 new bytes, 5 unread
    // gives 15. std::min keeps it from going below zero.
    const std::uint64_t unreadFrom =
        sent.end - std::min<std::uint64_t>(sent.end, bytes.size() + unread.size());
    auto firstUnread = owed.end();
    // owed is in sending order, so the walk from the newest stops at the first message that ended
    // at or before unreadFrom. Each message after that has bytes in the shared chunk.
    while (firstUnread != owed.begin() && std::prev(firstUnread)->end > unreadFrom) {
        --firstUnread;
    }
    int unanswered = static_cast<int>(owed.end() - firstUnread);
    merged.insert(merged.end(), firstUnread, owed.end());
    owed.erase(firstUnread, owed.end());
    std::vector<std::uint8_t> none;
    // alone is what the bytes would earn if read by themselves, together what they earn behind the
    // unread bytes. When the mix spoils an answer the new message would have had, it counts as
    // unanswered and goes to merged.
    const int alone = acknowledgementsOwed(none, bytes);
    const int together = acknowledgementsOwed(unread, bytes);
    if (alone > together) {
        unanswered += alone - together;
        merged.insert(merged.end(), static_cast<std::size_t>(alone - together), sent);
    }
    owed.insert(owed.end(), static_cast<std::size_t>(together), sent);
    return unanswered;
}

std::optional<std::chrono::steady_clock::duration> matchAcknowledgement(
    std::deque<OwedAck>& owed, std::chrono::steady_clock::time_point at) {
    // An empty queue gives nothing; readAcknowledgements then tries merged before it counts the
    // "<" as unexpected.
    if (owed.empty()) {
        return std::nullopt;
    }
    const auto delay = at - owed.front().last;
    owed.pop_front();
    return delay;
}

}  // namespace nira::sim
