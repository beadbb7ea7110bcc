// The transmitter table: messages and repeats from sequences of frames, test messages apart,
// the supervision interval, the list's rows, and the walk test with its report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "capture/transmitters.hpp"

namespace nira::capture {
namespace {

using namespace std::chrono_literals;
using receiver::EventBody;

const TimePoint kStart = TimePoint{} + std::chrono::hours(24 * 20000);

EventBody event(TransmitterId id, std::uint8_t dt = 0x20, std::uint8_t st = 0x01) {
    return {st,
            static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            dt,
            0x00,
            0x12,
            0x34,
            0x56};
}

struct Frame {
    std::chrono::milliseconds at;
    std::optional<EventBody> body;  // none: a test message
};

struct Row {
    TransmitterId id;
    std::uint64_t messages;
    std::uint64_t repeats;
    std::chrono::milliseconds first;
    std::chrono::milliseconds last;
    std::uint8_t lastDt;
};

struct Sequence {
    const char* what;
    std::vector<Frame> frames;
    std::vector<Row> rows;  // in the order first heard
    std::uint64_t tests;
};

TEST(TransmitterTable, SequencesGiveTheirTables) {
    constexpr TransmitterId a = 0x1A2B3C;
    constexpr TransmitterId b = 0x00FF00;
    const std::vector<Sequence> cases{
        {"one frame", {{0ms, event(a)}}, {{a, 1, 0, 0ms, 0ms, 0x20}}, 0},
        {"the same bytes within 2 s are a repeat",
         {{0ms, event(a)}, {1500ms, event(a)}},
         {{a, 1, 1, 0ms, 1500ms, 0x20}},
         0},
        {"exactly 2 s later is still a repeat",
         {{0ms, event(a)}, {2000ms, event(a)}},
         {{a, 1, 1, 0ms, 2000ms, 0x20}},
         0},
        {"after 2 s it is a new message",
         {{0ms, event(a)}, {2001ms, event(a)}},
         {{a, 2, 0, 0ms, 2001ms, 0x20}},
         0},
        {"a burst is measured from its last frame",
         {{0ms, event(a)}, {1500ms, event(a)}, {3000ms, event(a)}, {5500ms, event(a)}},
         {{a, 2, 2, 0ms, 5500ms, 0x20}},
         0},
        {"the same ID with other data is a message",
         {{0ms, event(a, 0x20)}, {300ms, event(a, 0x21)}, {600ms, event(a, 0x20)}},
         {{a, 3, 0, 0ms, 600ms, 0x20}},
         0},
        {"another transmitter between two frames leaves the repeat",
         {{0ms, event(a)}, {100ms, event(b)}, {200ms, event(a)}, {300ms, event(b)}},
         {{a, 1, 1, 0ms, 200ms, 0x20}, {b, 1, 1, 100ms, 300ms, 0x20}},
         0},
        {"test messages are counted apart",
         {{0ms, std::nullopt}, {100ms, event(b, 0x40)}, {200ms, std::nullopt}},
         {{b, 1, 0, 100ms, 100ms, 0x40}},
         2},
        {"a frame the clock puts earlier is no repeat and leaves the last time",
         {{5000ms, event(a)}, {1000ms, event(a)}},
         {{a, 2, 0, 5000ms, 5000ms, 0x20}},
         0},
    };
    for (const Sequence& sequence : cases) {
        SCOPED_TRACE(sequence.what);
        TransmitterTable table;
        for (const Frame& frame : sequence.frames) {
            if (frame.body) {
                table.onEvent(*frame.body, kStart + frame.at);
            } else {
                table.onTest();
            }
        }
        ASSERT_EQ(table.rows().size(), sequence.rows.size());
        for (std::size_t i = 0; i < sequence.rows.size(); ++i) {
            const Transmitter& got = table.rows()[i];
            const Row& want = sequence.rows[i];
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.messages, want.messages);
            EXPECT_EQ(got.repeats, want.repeats);
            EXPECT_EQ(got.firstHeard, kStart + want.first);
            EXPECT_EQ(got.lastHeard, kStart + want.last);
            EXPECT_EQ(got.last[4], want.lastDt);
        }
        EXPECT_EQ(table.testMessages(), sequence.tests);
    }
}

TEST(TransmitterTable, TellsWhereARowWentAndWhetherItIsNew) {
    TransmitterTable table;
    auto first = table.onEvent(event(0x000001), kStart);
    auto second = table.onEvent(event(0x000002), kStart + 10ms);
    auto again = table.onEvent(event(0x000001), kStart + 20ms);
    EXPECT_TRUE(first.added);
    EXPECT_EQ(second.row, 1U);
    EXPECT_FALSE(again.added);
    EXPECT_EQ(again.row, 0U);
    EXPECT_TRUE(again.repeat);
    EXPECT_EQ(table.rowOf(0x000002), 1U);
    EXPECT_FALSE(table.rowOf(0x000003));
}

TEST(TransmitterTable, MissingAfterTheSupervisionIntervalAndHealedByTheNextMessage) {
    TransmitterTable table;
    table.applyList({{0x111111, "Front door"}, {0x222222, "Garage"}});
    table.onEvent(event(0x111111), kStart);
    const Transmitter& door = table.rows()[0];
    const Transmitter& garage = table.rows()[1];
    // Off by default: never missing.
    EXPECT_EQ(table.state(door, kStart + 100h), TransmitterState::Heard);
    EXPECT_EQ(table.state(garage, kStart), TransmitterState::NotHeard);
    table.setMissingAfter(60s, kStart);
    EXPECT_EQ(table.state(door, kStart + 60s), TransmitterState::Heard);
    EXPECT_EQ(table.state(door, kStart + 61s), TransmitterState::Missing);
    // A repeat is hearing it too.
    table.onEvent(event(0x111111), kStart + 1s);
    EXPECT_EQ(table.state(table.rows()[0], kStart + 61s), TransmitterState::Heard);
    table.onEvent(event(0x111111, 0x30), kStart + 200s);
    EXPECT_EQ(table.state(table.rows()[0], kStart + 201s), TransmitterState::Heard);
    EXPECT_STREQ(stateText(TransmitterState::Missing), "missing");
}

TEST(TransmitterTable, TheListedTransmitterThatNeverSpeaksIsMissingOnceSupervisedThatLong) {
    TransmitterTable table;
    table.applyList({{0x111111, "Front door"}, {0x222222, "Garage"}});
    const auto garage = [&] { return table.rows()[1]; };
    // Supervision begins when it is turned on, not at the epoch nor at the list.
    table.setMissingAfter(60s, kStart + 100s);
    EXPECT_EQ(table.state(garage(), kStart + 160s), TransmitterState::NotHeard);
    EXPECT_EQ(table.state(garage(), kStart + 161s), TransmitterState::Missing);
    // Another interval keeps when supervision began; off and on again begins it anew.
    table.setMissingAfter(120s, kStart + 150s);
    EXPECT_EQ(table.state(garage(), kStart + 221s), TransmitterState::Missing);
    table.setMissingAfter(std::nullopt, kStart + 300s);
    EXPECT_EQ(table.state(garage(), kStart + 400s), TransmitterState::NotHeard);
    table.setMissingAfter(60s, kStart + 400s);
    EXPECT_EQ(table.state(garage(), kStart + 459s), TransmitterState::NotHeard);
    EXPECT_EQ(table.state(garage(), kStart + 461s), TransmitterState::Missing);
    // Heard at last, it is judged by its own last message; a stranger is never missing unheard.
    table.onEvent(event(0x222222), kStart + 470s);
    EXPECT_EQ(table.state(garage(), kStart + 471s), TransmitterState::Heard);
    EXPECT_EQ(table.state(garage(), kStart + 531s), TransmitterState::Missing);
    // A table made later of the same capture goes on from the same beginning.
    TransmitterTable later;
    later.applyList({{0x333333, "Loft"}});
    later.adoptHeard(table);
    EXPECT_EQ(later.state(later.rows()[0], kStart + 461s), TransmitterState::Missing);
}

// A neighbour's system (or noise read as IDs) must not grow the table without bound; the site's
// own transmitters, and what a walk test still reports, are never let go.
TEST(TransmitterTable, StrangersPastTheBoundAreLetGoHeardLongestAgoFirst) {
    TransmitterTable table;
    table.setStrangersKept(10);
    table.applyList({{0x100001, "Door"}, {0x100002, "Loft"}});
    table.onEvent(event(0x100001), kStart);
    table.startWalk(kStart, std::nullopt);
    table.onEvent(event(0x100001), kStart + 3s);  // the walk hears the door
    // Twelve strangers one second apart; the first heard again late, so it is no longer the
    // longest unheard; the twelfth is heard during the walk, and stays while it runs.
    for (TransmitterId i = 1; i <= 12; ++i) {
        table.onEvent(event(0x200000 + i), kStart + std::chrono::seconds(10 + i));
    }
    table.onEvent(event(0x200001, 0x30), kStart + 100s);
    table.stopWalk(kStart + 100s);
    // Eleven are within the tenth's slack, twelve are not... but the walk has ended, so all
    // twelve may go: down to ten.
    TransmitterTable::LetGo letGo = table.letGoStrangers();
    ASSERT_EQ(letGo.ids.size(), 2U);
    EXPECT_EQ(letGo.ids, (std::vector<TransmitterId>{0x200002, 0x200003}));
    ASSERT_EQ(letGo.from.size(), table.rows().size());
    EXPECT_EQ(table.rows().size(), 12U);
    for (std::size_t row = 0; row < table.rows().size(); ++row) {
        EXPECT_EQ(table.rowOf(table.rows()[row].id), row);
    }
    EXPECT_EQ(letGo.from[0], 0U);
    EXPECT_EQ(letGo.from[1], 1U);
    EXPECT_EQ(table.rows()[2].id, 0x200001U);
    EXPECT_EQ(letGo.from[3], 5U);  // 0x200004 was row 5
    EXPECT_FALSE(table.rowOf(0x200002));
    EXPECT_EQ(table.othersHeard(), 10U);
    EXPECT_EQ(table.listedHeard(), 1U);
    EXPECT_EQ(table.walk().expected, 2U);
    // At the bound, nothing goes; a let-go stranger heard again is a new row at the end.
    EXPECT_FALSE(table.letGoStrangers().any());
    const auto back = table.onEvent(event(0x200002), kStart + 101s);
    EXPECT_TRUE(back.added);
    EXPECT_EQ(table.rows()[back.row].messages, 1U);
}

TEST(TransmitterTable, AWalkTestKeepsWhatItsReportNeedsAndTheListedAreNeverLetGo) {
    TransmitterTable table;
    table.setStrangersKept(2);
    // No list: every row is a stranger, and the walk expects them all.
    for (TransmitterId i = 1; i <= 3; ++i) {
        table.onEvent(event(i), kStart);
    }
    table.startWalk(kStart + 1s, std::nullopt);
    for (TransmitterId i = 4; i <= 8; ++i) {
        table.onEvent(event(i), kStart + std::chrono::seconds(i));
    }
    // The expected three and the five heard during the running walk stay.
    EXPECT_FALSE(table.letGoStrangers().any());
    table.stopWalk(kStart + 20s);
    // Stopped, what it heard unexpected may go; the expected stay for the report.
    const auto letGo = table.letGoStrangers();
    EXPECT_EQ(letGo.ids, (std::vector<TransmitterId>{4, 5, 6, 7, 8}));
    EXPECT_EQ(table.walk().expected, 3U);
    // The listed never go, however many.
    TransmitterTable listed;
    listed.setStrangersKept(0);
    listed.applyList({{1, "A"}, {2, "B"}});
    listed.onEvent(event(1), kStart);
    listed.onEvent(event(9), kStart);
    listed.onEvent(event(10), kStart + 1s);
    EXPECT_EQ(listed.letGoStrangers().ids, (std::vector<TransmitterId>{9, 10}));
    EXPECT_EQ(listed.rows().size(), 2U);
    EXPECT_EQ(listed.rowOf(2), 1U);
}

// The operator's reset: counts start again, supervision too; names, the list and what a walk
// test's report needs stay.
TEST(TransmitterTable, ForgettingWhatWasHeardKeepsNamesAndTheWalkTest) {
    TransmitterTable table;
    table.applyList({{0x000001, "Door"}, {0x000002, "Loft"}});
    table.setMissingAfter(60s, kStart);
    table.onEvent(event(0x000001), kStart);
    table.onEvent(event(0x000009), kStart);
    table.startWalk(kStart, std::nullopt);
    table.onEvent(event(0x000008), kStart + 5s);  // not expected, heard during the walk
    table.onTest();
    table.forgetHeard(kStart + 100s);
    ASSERT_EQ(table.rows().size(), 3U);
    EXPECT_EQ(table.rows()[0].name, "Door");
    EXPECT_EQ(table.rows()[0].messages, 0U);
    EXPECT_EQ(table.rows()[2].id, 0x000008U);
    EXPECT_EQ(table.rows()[2].walkMessages, 1U);
    EXPECT_FALSE(table.rowOf(0x000009));
    EXPECT_EQ(table.rowOf(0x000008), 2U);
    EXPECT_EQ(table.testMessages(), 0U);
    EXPECT_EQ(table.listedHeard() + table.othersHeard(), 0U);
    // The never heard turn missing an interval after the reset, not before.
    EXPECT_EQ(table.state(table.rows()[0], kStart + 150s), TransmitterState::NotHeard);
    EXPECT_EQ(table.state(table.rows()[0], kStart + 161s), TransmitterState::Missing);
}

// With a list, supervision is the site's: a neighbour's transmitter gone quiet is not missing.
// Without one, every transmitter heard is supervised.
TEST(TransmitterTable, WithAListOnlyTheListedTurnMissing) {
    TransmitterTable table;
    table.setMissingAfter(60s, kStart);
    table.onEvent(event(0x000009), kStart);
    EXPECT_EQ(table.state(table.rows()[0], kStart + 61s), TransmitterState::Missing);
    table.applyList({{0x000001, "Door"}});
    table.onEvent(event(0x000001), kStart);
    const auto state = [&](TransmitterId id) {
        return table.state(table.rows()[*table.rowOf(id)], kStart + 61s);
    };
    EXPECT_EQ(state(0x000001), TransmitterState::Missing);
    EXPECT_EQ(state(0x000009), TransmitterState::Heard);
}

TEST(TransmitterTable, AListNamesRowsAndANewListDropsOnlyTheNeverHeard) {
    TransmitterTable table;
    table.onEvent(event(0x000001), kStart);
    table.applyList({{0x000002, "Kitchen"}, {0x000001, "Hall"}});
    ASSERT_EQ(table.rows().size(), 2U);
    EXPECT_EQ(table.rows()[0].name, "Hall");
    EXPECT_TRUE(table.rows()[1].listed);
    EXPECT_EQ(table.rows()[1].messages, 0U);

    table.applyList({{0x000003, "Loft"}});
    ASSERT_EQ(table.rows().size(), 2U);  // Kitchen, never heard, went
    EXPECT_EQ(table.rows()[0].id, 0x000001U);
    EXPECT_FALSE(table.rows()[0].listed);
    EXPECT_EQ(table.rows()[0].messages, 1U);
    EXPECT_EQ(table.rowOf(0x000003), 1U);
    EXPECT_FALSE(table.rowOf(0x000002));

    // Naming a heard transmitter puts it on the list.
    table.setName(0, "Hall again");
    const std::vector<ListEntry> saved = table.listEntries();
    ASSERT_EQ(saved.size(), 2U);
    EXPECT_EQ(saved[0].id, 0x000001U);
    EXPECT_EQ(saved[0].name, "Hall again");
    EXPECT_EQ(saved[1].name, "Loft");
}

// "dddd-dd-ddTdd:dd:dd+dd:dd", d a digit.
bool isoShaped(const std::string& text) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd+dd:dd";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        const bool sign = text[i] == '+' || text[i] == '-';
        if (shape[i] == 'd' ? !digit : (shape[i] == '+' ? !sign : text[i] != shape[i])) {
            return false;
        }
    }
    return true;
}

// The report's times in UTC, whatever the machine's zone.
void utcClock() {
#ifdef _WIN32
    _putenv_s("TZ", "UTC0");
    _tzset();
#else
    setenv("TZ", "UTC0", 1);
    tzset();
#endif
}

TEST(WalkTest, CountsTheExpectedHeardAndReportsTheUnheardFirst) {
    utcClock();
    TransmitterTable table;
    table.applyList({{0xAAAAAA, "Door, back"}, {0xBBBBBB, "PIR"}, {0xCCCCCC, "Remote"}});
    table.onEvent(event(0xBBBBBB), kStart - 1h);  // before the test: a total, not the test's
    table.onTest();
    table.startWalk(kStart, std::nullopt);
    EXPECT_EQ(table.walk().expected, 3U);
    table.onEvent(event(0xCCCCCC), kStart + 10s);
    table.onEvent(event(0xCCCCCC), kStart + 11s);  // a repeat
    table.onEvent(event(0xAAAAAA, 0x40), kStart + 20s);
    table.onEvent(event(0xAAAAAA, 0x41), kStart + 30s);
    table.onEvent(event(0xDDDDDD), kStart + 40s);  // a neighbour's
    table.onTest();
    EXPECT_EQ(table.walk().heard, 2U);
    EXPECT_TRUE(table.walk().running());
    table.stopWalk(kStart + 60s);
    table.onTest();
    table.onEvent(event(0xBBBBBB, 0x50), kStart + 70s);  // after the end
    EXPECT_EQ(table.walk().heard, 2U);

    const std::string start = isoLocalTime(kStart);
    ASSERT_TRUE(isoShaped(start) && start.substr(10) == "T00:00:00+00:00") << start;
    const std::string day = start.substr(0, 11);
    EXPECT_EQ(table.walkReportCsv(),
              "id,smart,name,walk_test,walk_first_heard,walk_messages,messages,repeats,"
              "first_heard,last_heard,st,dt,d1,xxxx,cs\r\n"
              "BBBBBB,FLFLFLFLFLFL,PIR,not heard,,0,2,0," +
                  isoLocalTime(kStart - 1h) + "," + day + "00:01:10+00:00,01,50,00,1234,56\r\n" +
                  "CCCCCC,LHLHLHLHLHLH,Remote,heard," + day + "00:00:10+00:00,1,1,1," + day +
                  "00:00:10+00:00," + day + "00:00:11+00:00,01,20,00,1234,56\r\n" +
                  "AAAAAA,FFFFFFFFFFFF,\"Door, back\",heard," + day + "00:00:20+00:00,2,2,0," +
                  day + "00:00:20+00:00," + day + "00:00:30+00:00,01,41,00,1234,56\r\n" +
                  "DDDDDD,LDLDLDLDLDLD,,not expected," + day + "00:00:40+00:00,1,1,0," + day +
                  "00:00:40+00:00," + day + "00:00:40+00:00,01,20,00,1234,56\r\n");
    EXPECT_EQ(table.walkSummary(kStart + 90s),
              "Walk test from " + day.substr(0, 10) +
                  " 00:00:00 to 00:01:00, 1 min 0 s, stopped by the operator.\n"
                  "2 of 3 expected transmitters heard.\n"
                  "Not heard (1):\n"
                  "  BBBBBB  FLFLFLFLFLFL  PIR\n"
                  "Heard (2):\n"
                  "  CCCCCC  LHLHLHLHLHLH  Remote  first at 00:00:10, 1 message\n"
                  "  AAAAAA  FFFFFFFFFFFF  Door, back  first at 00:00:20, 2 messages\n"
                  "Also heard, not expected (1):\n"
                  "  DDDDDD  LDLDLDLDLDLD  first at 00:00:40, 1 message\n"
                  "Test messages from the receiver during the test: 1.\n");
}

TEST(WalkTest, EndsAtItsLimitAndASecondStartsAfresh) {
    TransmitterTable table;
    table.onEvent(event(0x000001), kStart - 1min);
    table.onEvent(event(0x000002), kStart - 1min);
    // Nothing listed: every row is expected.
    table.startWalk(kStart, 60s);
    EXPECT_EQ(table.walk().expected, 2U);
    table.onEvent(event(0x000001, 0x30), kStart + 30s);
    EXPECT_FALSE(table.endWalkIfDue(kStart + 59s));
    // A message after the limit ends the test before it is counted.
    table.onEvent(event(0x000002, 0x30), kStart + 61s);
    EXPECT_FALSE(table.walk().running());
    EXPECT_EQ(table.walk().end, WalkEnd::TimeUp);
    EXPECT_EQ(table.walk().to, kStart + 60s);
    EXPECT_EQ(table.walk().heard, 1U);
    EXPECT_NE(table.walkSummary(kStart + 2min).find("ended at its time limit"), std::string::npos);

    table.startWalk(kStart + 5min, 30s);
    EXPECT_EQ(table.walk().heard, 0U);
    EXPECT_EQ(table.rows()[0].walkMessages, 0U);
    EXPECT_EQ(table.rows()[0].messages, 2U);  // the totals go on
    EXPECT_FALSE(table.endWalkIfDue(kStart + 5min + 29s));
    EXPECT_TRUE(table.endWalkIfDue(kStart + 5min + 30s));
    EXPECT_FALSE(table.endWalkIfDue(kStart + 5min + 31s));  // told once
}

// A transmitter not heard while the receiver could not be is not the transmitter's fault: the
// gaps are recorded with the test, and the summary and the report say so.
TEST(WalkTest, TheReceiversGapsAreRecordedAndTold) {
    utcClock();
    TransmitterTable table;
    table.applyList({{0xAAAAAA, "Door"}, {0xBBBBBB, "PIR"}});
    table.setLink(Link::Lost, kStart - 10s);  // before the test: not its business
    table.setLink(Link::Listening, kStart - 5s);
    table.startWalk(kStart, 60s);
    table.onEvent(event(0xAAAAAA), kStart + 5s);
    table.setLink(Link::Lost, kStart + 20s);
    EXPECT_TRUE(table.walk().linkDown());
    EXPECT_NE(
        table.walkSummary(kStart + 25s).find("Receiver link down since 00:00:20 (5 s so far)"),
        std::string::npos)
        << table.walkSummary(kStart + 25s);
    table.setLink(Link::NotListening, kStart + 30s);  // the operator's Stop: the same gap
    table.setLink(Link::Listening, kStart + 40s);
    table.setLink(Link::NotListening, kStart + 50s);
    EXPECT_TRUE(table.endWalkIfDue(kStart + 61s));
    table.setLink(Link::Lost, kStart + 70s);  // after the end: not recorded
    ASSERT_EQ(table.walk().gaps.size(), 2U);
    EXPECT_TRUE(table.walk().gaps[0].lost);
    EXPECT_FALSE(table.walk().gaps[1].lost);
    EXPECT_EQ(table.walk().gaps[1].to, kStart + 60s) << "down at the end: to the end";

    const std::string summary = table.walkSummary(kStart + 90s);
    const std::string day = isoLocalTime(kStart).substr(0, 10);
    EXPECT_EQ(summary.substr(0, summary.find("Not heard (1)")),
              "Walk test from " + day +
                  " 00:00:00 to 00:01:00, 1 min 0 s, ended at its time limit while the receiver "
                  "was not listened to.\n"
                  "1 of 2 expected transmitters heard.\n"
                  "Receiver link down from 00:00:20 to 00:00:40 (20 s).\n"
                  "Not listening to the receiver from 00:00:50 to the end of the test (10 s).\n"
                  "Transmitters not heard may have sent while the receiver could not be heard.\n");

    const std::string report =
        table.walkReportCsv(';', false,
                            TransmitterTable::ReportHeading{"NIRA-7 9.9", "C:\\site; north.csv",
                                                            "COM4", kStart + 2min});
    const std::string at = day + "T00:0";
    EXPECT_EQ(report.substr(0, report.find("id;smart;")),
              "Walk test report;NIRA-7 9.9\r\n"
              "List;\"C:\\site; north.csv\"\r\n"
              "Port;COM4\r\n"
              "Exported;" +
                  at +
                  "2:00+00:00\r\n"
                  "Walk test from;" +
                  at +
                  "0:00+00:00\r\n"
                  "Walk test to;" +
                  at +
                  "1:00+00:00;ended at its time limit\r\n"
                  "Receiver link down;" +
                  at + "0:20+00:00;" + at +
                  "0:40+00:00;20 s\r\n"
                  "Not listening to the receiver;" +
                  at +
                  "0:50+00:00;end of the test;10 s\r\n"
                  "\r\n");

    // A test started with the link down has a gap from its start; one heard whole says nothing.
    table.startWalk(kStart + 5min, std::nullopt);
    ASSERT_EQ(table.walk().gaps.size(), 1U);
    EXPECT_EQ(table.walk().gaps[0].from, kStart + 5min);
    EXPECT_NE(table.walkReportCsv(',', false, TransmitterTable::ReportHeading{})
                  .find("Receiver link down," + day + "T00:05:00+00:00,still down\r\n"),
              std::string::npos);
    table.setLink(Link::Listening, kStart + 6min);
    table.onEvent(event(0xAAAAAA, 0x30), kStart + 6min);
    table.onEvent(event(0xBBBBBB, 0x30), kStart + 6min);
    table.stopWalk(kStart + 7min);
    EXPECT_EQ(table.walkSummary(kStart + 8min).find("may have sent"), std::string::npos);
    EXPECT_NE(table.walkSummary(kStart + 8min).find("from 00:05:00 to 00:06:00 (1 min 0 s)"),
              std::string::npos);
    EXPECT_EQ(table.walkSummary(kStart + 8min).find("while the receiver"), std::string::npos);
}

TEST(TransmitterIds, TextSmartLettersAndParsing) {
    EXPECT_EQ(idText(0x0A0B0C), "0A0B0C");
    EXPECT_EQ(smartLetters(0x000000), "HHHHHHHHHHHH");
    EXPECT_EQ(smartLetters(0xFFFFFF), "LLLLLLLLLLLL");
    // A0 is the first byte's high pair: 10 F, 01 D.
    EXPECT_EQ(smartLetters(0x900000), "FDHHHHHHHHHH");
    const struct {
        const char* text;
        std::optional<TransmitterId> id;
    } cases[]{
        {"1a2B3c", 0x1A2B3C},           {" 1A2B3C ", 0x1A2B3C},  {"FDHHHHHHHHHH", 0x900000},
        {"fdhhhhhhhhhh", 0x900000},     {"1A2B3", std::nullopt}, {"1A2B3G", std::nullopt},
        {"FDHHHHHHHHHX", std::nullopt}, {"", std::nullopt},      {"0x1A2B3C", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseTransmitterId(c.text), c.id) << c.text;
    }
    // Every ID's letters read back as it.
    for (const TransmitterId id : {0x000000U, 0x123456U, 0xFEDCBAU, 0xFFFFFFU}) {
        EXPECT_EQ(parseTransmitterId(smartLetters(id)), id);
        EXPECT_EQ(parseTransmitterId(idText(id)), id);
    }
    EXPECT_EQ(spanText(3725s), "1 h 2 min");
    EXPECT_EQ(spanText(65s), "1 min 5 s");
    EXPECT_EQ(spanText(-3s), "0 s");
}

// A name a spreadsheet would run goes into the report as text.
TEST(WalkTest, TheReportGuardsNamesAgainstFormulas) {
    TransmitterTable table;
    table.applyList({{0x111111, "=HYPERLINK(\"http://x\",\"y\")"}, {0x222222, "@SUM(1+1)"}});
    table.startWalk(kStart, std::nullopt);
    const std::string report = table.walkReportCsv();
    EXPECT_NE(report.find(",\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",not heard,"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(",'@SUM(1+1),not heard,"), std::string::npos) << report;
}

}  // namespace
}  // namespace nira::capture
