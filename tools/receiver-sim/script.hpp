#pragma once
// What the virtual receiver does, step by step, and the script file that says so.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nira::sim {

enum class StepKind { Test, Event, Raw, Wait, ExpectAck, WaitOpen, Drain, WaitFile };

struct Step {
    StepKind kind = StepKind::Wait;
    std::vector<std::uint8_t> bytes;  // on the wire, the lead-in included
    int milliseconds = 0;             // wait; time limit of expect-ack
    int line = 0;                     // in the script, for messages
    std::string path;                 // wait-file's
};

// Thrown for a line the script parser does not understand; the text names the file and line.
class ScriptError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kDefaultAckLimitMs = 2000;
inline constexpr int kDefaultOpenLimitMs = 10000;
inline constexpr int kDefaultDrainLimitMs = 5000;
inline constexpr int kDefaultFileLimitMs = 60000;

// One action per line:
//   test XX XX            a test message: ">" and two bytes
//   event XX ×9           an event message: ">" and nine bytes
//   raw XX …              bytes as they are; XX*N repeats a byte N times
//   wait MS               a pause
//   expect-ack [MS]       wait until every message so far is acknowledged (default 2000 ms)
//   wait-open [MS]        wait until an analyser holds the port open (default 10000 ms)
//   drain [MS]            wait until the analyser has read everything sent and answered what it
//                         owes, so the next bytes arrive on their own (default 5000 ms)
//   wait-file PATH [MS]   wait until the file PATH is there (default 60000 ms): a test that
//                         drives the other side says when it is ready for what follows
//   # …                   a comment, also after an action
std::vector<Step> parseScript(std::string_view text, const std::string& fileName);

// How many "<" an analyser owes for bytes that arrive together, read as it reads them: one
// chunk of at most 400 characters per arrival, led by what an earlier read left in the port
// (`unread`, updated here).
int acknowledgementsOwed(std::vector<std::uint8_t>& unread, const std::vector<std::uint8_t>& bytes);

// A message owed a "<": when its first byte went out (the analyser's wait begins after that), when
// its last did (its acknowledgement time runs from there), and how many bytes had gone out then.
struct OwedAck {
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
    std::uint64_t end = 0;
};

// Bytes that went out while `unread` (the last bytes sent before them, as many as the analyser
// had not read) waited are read with those as one chunk: the messages still owed whose bytes
// are among them will not be answered, nor the new one when the chunk spoils it; they move to
// `merged`, where a "<" that comes after all still finds them. Returns how many they are; adds
// the "<" the new bytes are owed to `owed` as `sent`.
int accountSend(std::deque<OwedAck>& owed, std::deque<OwedAck>& merged,
                std::vector<std::uint8_t> unread, const std::vector<std::uint8_t>& bytes,
                const OwedAck& sent);

// Pairs a "<" that came at `at` with the oldest message still owed one, however late: the
// analyser answers in order, and a busy one may answer after the next message has gone out.
// Returns how long after that message's last byte it came, or nothing when none was owed.
std::optional<std::chrono::steady_clock::duration> matchAcknowledgement(
    std::deque<OwedAck>& owed, std::chrono::steady_clock::time_point at);

}  // namespace nira::sim
