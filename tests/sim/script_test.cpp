// The simulator's script: what each line makes it send, and a clear error for a bad line.
#include <gtest/gtest.h>

#include "script.hpp"

namespace nira::sim {
namespace {

TEST(Script, EachActionBecomesItsStep) {
    // The text mixes a comment line, a CRLF ending, a leading tab, mixed-case hex, a trailing
    // comment, a blank line, a repeat count and each action with and without its optional time
    // limit.
    const auto steps = parseScript(
        "# a receiver session\n"
        "test 01 fF\r\n"
        "\tevent 00 0a ff 1 2 3 4 5 6   # trailing comment\n"
        "\n"
        "raw 41*3 42\n"
        "wait 250\n"
        "expect-ack\n"
        "expect-ack 50\n"
        "wait-open\n"
        "drain\n"
        "drain 300\n"
        "wait-file /tmp/ready\n"
        "wait-file ready.flag 500\n",
        "s.txt");
    // Thirteen lines give eleven steps, because the comment line and the blank line make none.
    ASSERT_EQ(steps.size(), 11U);
    EXPECT_EQ(steps[0].kind, StepKind::Test);
    EXPECT_EQ(steps[0].bytes, (std::vector<std::uint8_t>{'>', 0x01, 0xFF}));
    EXPECT_EQ(steps[0].line, 2);
    EXPECT_EQ(steps[1].kind, StepKind::Event);
    EXPECT_EQ(steps[1].bytes, (std::vector<std::uint8_t>{'>', 0x00, 0x0A, 0xFF, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(steps[2].kind, StepKind::Raw);
    // "41*3" expands to three 0x41 bytes, followed by the single 0x42.
    EXPECT_EQ(steps[2].bytes, (std::vector<std::uint8_t>{0x41, 0x41, 0x41, 0x42}));
    EXPECT_EQ(steps[3].kind, StepKind::Wait);
    EXPECT_EQ(steps[3].milliseconds, 250);
    EXPECT_EQ(steps[4].kind, StepKind::ExpectAck);
    // An action written without a limit takes its kind's default, while "expect-ack 50" on the
    // next step keeps its own value.
    EXPECT_EQ(steps[4].milliseconds, kDefaultAckLimitMs);
    EXPECT_EQ(steps[5].milliseconds, 50);
    EXPECT_EQ(steps[6].kind, StepKind::WaitOpen);
    EXPECT_EQ(steps[6].milliseconds, kDefaultOpenLimitMs);
    EXPECT_EQ(steps[7].kind, StepKind::Drain);
    EXPECT_EQ(steps[7].milliseconds, kDefaultDrainLimitMs);
    EXPECT_EQ(steps[8].milliseconds, 300);
    EXPECT_EQ(steps[9].kind, StepKind::WaitFile);
    EXPECT_EQ(steps[9].path, "/tmp/ready");
    EXPECT_EQ(steps[9].milliseconds, kDefaultFileLimitMs);
    EXPECT_EQ(steps[10].path, "ready.flag");
    EXPECT_EQ(steps[10].milliseconds, 500);
}

TEST(Script, BadLinesAreNamedWithFileAndLine) {
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"test 01", "s.txt:2: 'test' takes 2 hex bytes, got 1"},
        {"event 1 2 3 4 5 6 7 8 9 10", "s.txt:2: 'event' takes 9 hex bytes, got 10"},
        {"test 01 XY", "s.txt:2: 'XY' is not a hex byte (one or two digits 0-9, A-F)"},
        {"test 01 100", "s.txt:2: '100' is not a hex byte (one or two digits 0-9, A-F)"},
        {"raw", "s.txt:2: 'raw' needs at least one hex byte"},
        {"raw 41*0", "s.txt:2: '41*0': a repeat count after '*' must be 1 to 1000000"},
        {"raw 41*x", "s.txt:2: '41*x': a repeat count after '*' must be 1 to 1000000"},
        {"wait", "s.txt:2: 'wait' takes one time in milliseconds"},
        {"wait -5", "s.txt:2: '-5' is not a time in milliseconds (0 to 3600000)"},
        {"wait 1e3", "s.txt:2: '1e3' is not a time in milliseconds (0 to 3600000)"},
        {"expect-ack 1 2", "s.txt:2: 'expect-ack' takes at most a time limit in milliseconds"},
        {"send 01",
         "s.txt:2: unknown action 'send'; expected test, event, raw, wait, expect-ack, "
         "wait-open, wait-file or drain"},
        {"\x01\xFF\xFE",
         "s.txt:2: unknown action '\x01\xFF\xFE'; expected test, event, raw, "
         "wait, expect-ack, wait-open, wait-file or drain"},
        {"drain 1 2", "s.txt:2: 'drain' takes at most a time limit in milliseconds"},
        {"wait-open 1 2", "s.txt:2: 'wait-open' takes at most a time limit in milliseconds"},
        {"wait-file",
         "s.txt:2: 'wait-file' takes a file's path and at most a time limit in "
         "milliseconds"},
        {"wait-file a 1 2",
         "s.txt:2: 'wait-file' takes a file's path and at most a time limit "
         "in milliseconds"},
        {"wait-file a 1s", "s.txt:2: '1s' is not a time in milliseconds (0 to 3600000)"},
    };
    for (const auto& c : cases) {
        try {
            parseScript(std::string("wait 1\n") + c.line + "\nwait 1\n", "s.txt");
            ADD_FAILURE() << c.line << ": accepted";
        } catch (const ScriptError& e) {
            // The message is compared in full, including a non-printable action echoed byte for
            // byte.
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(Script, AcknowledgementsOwedFollowTheAnalysersReads) {
    const auto bytes = [](std::string_view text) {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    const struct {
        std::vector<std::string> arrivals;
        std::vector<int> owed;
        std::size_t unreadAfter;
    } cases[] = {
        {{"ABC", "0123456789", ">12"}, {1, 1, 1}, 0},
        {{"ABCD", ">", std::string(20, '>')}, {0, 0, 0}, 0},
        // Beyond 400 the rest waits for the next arrival and leads its chunk.
        {{std::string(400, 'A') + "AB", "C"}, {0, 1}, 0},
        {{std::string(401, 'A') + ">12", ">12"}, {0, 0}, 0},
        {{std::string(1000, 'A')}, {0}, 600},
    };
    for (const auto& c : cases) {
        // The bytes left unread carry from one arrival to the next within a case, and start empty
        // for each case.
        std::vector<std::uint8_t> unread;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            // Each arrival is taken as one read of up to 400 bytes from the unread bytes followed
            // by the new ones. For 1000 'A's, 400 are read and 600 stay.
            EXPECT_EQ(acknowledgementsOwed(unread, bytes(c.arrivals[i])), c.owed[i])
                << c.arrivals[i].substr(0, 12) << " at " << i;
        }
        EXPECT_EQ(unread.size(), c.unreadAfter);
    }
}

TEST(Script, MessagesReadTogetherAreNotOwedAnAnswer) {
    const auto bytes = [](std::string_view text) {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    const std::string event = "0123456789";
    const struct {
        const char* name;
        // Each send: its bytes, and how many of the bytes sent before the port still held.
        std::vector<std::pair<std::string, std::size_t>> sends;
        int unanswered;
        std::size_t owed;
    } cases[] = {
        {"each read on its own", {{event, 0}, {">12", 0}, {event, 0}}, 0, 3},
        {"a message still unread when the next goes out", {{event, 0}, {event, 10}}, 2, 0},
        {"only the last part of it unread", {{event, 0}, {event, 4}}, 2, 0},
        {"the one before it already read", {{event, 0}, {event, 0}, {event, 10}}, 2, 1},
        {"noise still unread spoils the message", {{"XY", 0}, {event, 2}}, 1, 0},
        {"what a long burst left leads the next chunk",
         {{std::string(400, 'A') + "AB", 0}, {"C", 2}},
         0,
         1},
    };
    for (const auto& c : cases) {
        // A message read together with another is moved from owed into merged, so merged ends up
        // the same size as the unanswered count.
        std::deque<OwedAck> owed;
        std::deque<OwedAck> merged;
        std::string sent;
        int unanswered = 0;
        for (const auto& [text, unread] : c.sends) {
            // After adding the text, this takes the last "unread" bytes sent before it. For two
            // events with 10 unread, sent holds 20 bytes and substr(0, 10) is the first event.
            sent += text;
            // The last argument carries only the running total of bytes sent, this send's bytes
            // included.
            unanswered += accountSend(
                owed, merged, bytes(sent.substr(sent.size() - text.size() - unread, unread)),
                bytes(text), OwedAck{{}, {}, sent.size()});
        }
        // In the long-burst case the leftover "AB" plus "C" reads as "ABC", so one answer stays
        // owed and nothing goes unanswered.
        EXPECT_EQ(unanswered, c.unanswered) << c.name;
        EXPECT_EQ(owed.size(), c.owed) << c.name;
        EXPECT_EQ(merged.size(), static_cast<std::size_t>(c.unanswered)) << c.name;
    }
}

// A busy analyser answers each message after the next one has gone out: each "<" is still its
// own message's, the oldest owed.
TEST(Script, EachAcknowledgementAnswersTheOldestMessageOwed) {
    using std::chrono::milliseconds;
    // The times are offsets from a fixed point one hour past the clock's zero.
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::deque<OwedAck> owed;
    for (const int ms : {0, 100, 200}) {
        // Each owed entry holds two times one millisecond apart, and the delay is measured from
        // the second.
        owed.push_back({t0 + milliseconds(ms), t0 + milliseconds(ms + 1)});
    }
    for (const int ms : {160, 260, 360}) {
        // Every acknowledgement is matched to the oldest entry and removes it. At 160 the match is
        // 0+1, giving 159, and each later pair keeps the same 100 ms spacing. Pairing with the
        // newest entry would give 160 − 201 instead.
        const auto delay = matchAcknowledgement(owed, t0 + milliseconds(ms));
        ASSERT_TRUE(delay.has_value());
        EXPECT_EQ(*delay, milliseconds(159));
    }
    // The three matches emptied the queue, so a fourth acknowledgement finds nothing to answer.
    EXPECT_FALSE(matchAcknowledgement(owed, t0 + milliseconds(400)).has_value()) << "none was owed";
}

}  // namespace
}  // namespace nira::sim
