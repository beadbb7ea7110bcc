// What was heard, kept between runs: the counts go on after a restart, supervision goes on from
// when it began, and a record that cannot be read is set aside, never fatal and never lost.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../support/temp_dir.hpp"
#include "capture/transmitter_store.hpp"

namespace nira::capture {
namespace {

using namespace std::chrono_literals;

const TimePoint kStart = TimePoint{} + std::chrono::hours(24 * 20000) + 123ms;

receiver::EventBody event(TransmitterId id, std::uint8_t dt) {
    return {0x01,
            static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            dt,
            0x00,
            0x12,
            0x34,
            0xAB};
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TransmitterStore, ARestartGoesOnWithTheCountsTheLastMessageAndTheSupervision) {
    testing::TempDir dir;
    const auto file = dir / "heard";
    TransmitterTable before;
    before.applyList({{0x1A2B3C, "Front door"}, {0x445566, "Kitchen"}});
    before.setMissingAfter(60s, kStart);
    before.onEvent(event(0x1A2B3C, 0x20), kStart + 1s);
    before.onEvent(event(0x1A2B3C, 0x20), kStart + 2s);  // a repeat
    before.onEvent(event(0x1A2B3C, 0x21), kStart + 10s);
    before.onEvent(event(0x778899, 0x30), kStart + 11s);  // a stranger
    before.onTest();
    std::string error;
    ASSERT_TRUE(writeKept(file, before, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".new"));

    // The next run: a list of its own (the stranger now listed), supervision from now.
    TransmitterTable after;
    after.applyList({{0x445566, "Kitchen"}, {0x778899, "Garage"}, {0x1A2B3C, "Front door"}});
    after.setMissingAfter(60s, kStart + 1h);
    std::string said;
    const auto kept = loadKept(file, said);
    ASSERT_TRUE(kept) << said;
    restoreKept(after, *kept);
    after.onEvent(event(0x1A2B3C, 0x22), kStart + 1h + 1s);
    const Transmitter& door = after.rows()[*after.rowOf(0x1A2B3C)];
    EXPECT_EQ(door.messages, 3U);
    EXPECT_EQ(door.repeats, 1U);
    EXPECT_EQ(door.firstHeard, kStart + 1s) << "to the millisecond";
    EXPECT_EQ(door.last, event(0x1A2B3C, 0x22));
    const Transmitter& garage = after.rows()[*after.rowOf(0x778899)];
    EXPECT_EQ(garage.messages, 1U);
    EXPECT_EQ(garage.lastHeard, kStart + 11s);
    EXPECT_EQ(garage.last, event(0x778899, 0x30));
    EXPECT_EQ(after.testMessages(), 1U);
    EXPECT_EQ(after.listedHeard(), 2U);
    EXPECT_EQ(after.othersHeard(), 0U);
    // The kitchen never spoke in the hour of both runs: missing at once, not 60 s from now.
    EXPECT_EQ(after.state(after.rows()[0], kStart + 1h), TransmitterState::Missing);
    EXPECT_EQ(after.state(garage, kStart + 1h), TransmitterState::Missing);

    // Written again and read again: the same record.
    ASSERT_TRUE(writeKept(file, after, error)) << error;
    EXPECT_EQ(keptText(after), fileText(file));
    const KeptHeard again = readKept(fileText(file));
    EXPECT_EQ(again.rows.size(), 2U);
}

TEST(TransmitterStore, ARecordThatCannotBeReadIsSetAsideAndTheCountStartsAfresh) {
    TransmitterTable table;
    table.onEvent(event(0x1A2B3C, 0x20), kStart);
    const std::string good = keptText(table);
    const std::string head = good.substr(0, good.find("\nheard ") + 1);
    const std::string heardLine = good.substr(head.size());
    const struct {
        std::string text;
        const char* says;
    } damaged[] = {
        {"", "it is empty"},
        {"id,name\n1A2B3C,Front\n", "line 1: not a record"},
        {good.substr(0, good.size() - 4), "cut short"},
        {good + "heard 1A2B3C 1 0 1 2 0110\n", "more after its end"},
        {head + "heard 1A2B3C 0 0 1 2 011A2B3C2000123456\nend\n", "not a transmitter heard"},
        {head + "heard 1A2B3C 1 0 1 2 011A2B3C20001234ZZ\nend\n", "not hex"},
        {head + "\xFF\xFE junk\n" + heardLine, "not understood"},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.says);
        testing::TempDir dir;
        const auto file = dir / "heard";
        std::ofstream(file, std::ios::binary) << c.text;
        std::string said;
        EXPECT_FALSE(loadKept(file, said));
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_NE(said.find("set aside"), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(file));
        int aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            aside += entry.path().filename().string().rfind("heard.damaged-", 0) == 0 &&
                     fileText(entry.path()) == c.text;
        }
        EXPECT_EQ(aside, 1) << "kept as it was";
    }
    // No record yet: the first run, nothing said.
    testing::TempDir dir;
    std::string said;
    EXPECT_FALSE(loadKept(dir / "none", said));
    EXPECT_TRUE(said.empty());
}

TEST(TransmitterStore, ARecordThatCannotBeWrittenLeavesTheOldOneWhole) {
    testing::TempDir dir;
    TransmitterTable table;
    table.onEvent(event(0x1A2B3C, 0x20), kStart);
    const auto file = dir / "heard";
    std::string error;
    ASSERT_TRUE(writeKept(file, table, error));
    const std::string old = fileText(file);
    // Where the new record would go is taken by a folder: it cannot be written.
    std::filesystem::create_directory(file.string() + ".new");
    table.onEvent(event(0x445566, 0x20), kStart + 1s);
    EXPECT_FALSE(writeKept(file, table, error));
    EXPECT_NE(error.find("cannot be"), std::string::npos) << error;
    EXPECT_EQ(fileText(file), old);
}

// Supervision measures silence by the time that passed: the wall clock set back an hour or forward
// two changes no transmitter's state, each step is told once, the times shown are the wall
// clock's, and the record written after a step back reads back.
TEST(TransmitterStore, SupervisionIsImmuneToTheWallClocksSteps) {
    TimePoint wall = kStart;
    std::chrono::nanoseconds passed{0};
    const auto pass = [&](std::chrono::seconds span) {
        wall += span;
        passed += span;
    };
    TransmitterTable table;
    table.followClockSteps({[&] { return wall; }, [&] { return passed; }});
    table.applyList({{0x000001, "Door"}, {0x000002, "Garage"}});
    table.setMissingAfter(20s, wall);
    table.onEvent(event(0x000001, 0x20), wall);
    const auto state = [&](TransmitterId id) {
        return table.state(table.rows()[*table.rowOf(id)], wall);
    };
    const auto door = [&]() -> const Transmitter& { return table.rows()[*table.rowOf(0x000001)]; };

    pass(10s);
    wall -= 1h;
    EXPECT_EQ(state(0x000001), TransmitterState::Heard);
    EXPECT_EQ(table.takeClockStep(), std::optional(-3600s));
    EXPECT_EQ(table.takeClockStep(), std::nullopt) << "told once";
    pass(38s);  // 48 s of silence, the wall clock an hour behind the last heard
    EXPECT_EQ(state(0x000001), TransmitterState::Missing);
    EXPECT_EQ(state(0x000002), TransmitterState::Missing) << "never heard, 48 s supervised";

    const TimePoint firstHeard = door().firstHeard;
    table.onEvent(event(0x000001, 0x21), wall);
    EXPECT_EQ(door().lastHeard, wall) << "the wall clock's time now, not an hour ahead";
    EXPECT_EQ(door().firstHeard, firstHeard);
    EXPECT_EQ(state(0x000001), TransmitterState::Heard);
    // First heard after last heard on the wall clock: still a record that reads back.
    testing::TempDir dir;
    std::string error;
    ASSERT_TRUE(writeKept(dir / "heard", table, error)) << error;
    std::string said;
    const auto kept = loadKept(dir / "heard", said);
    ASSERT_TRUE(kept) << said;
    ASSERT_EQ(kept->rows.size(), 1U);
    EXPECT_EQ(kept->rows[0].lastHeard, wall);

    pass(5s);
    wall += 2h;
    EXPECT_EQ(state(0x000001), TransmitterState::Heard) << "5 s of silence, not two hours";
    EXPECT_EQ(table.takeClockStep(), std::optional(7200s));
    pass(16s);
    EXPECT_EQ(state(0x000001), TransmitterState::Missing);
    table.onEvent(event(0x000001, 0x22), wall);
    pass(1s);
    wall -= 2h;
    EXPECT_EQ(state(0x000001), TransmitterState::Heard)
        << "the step back does not undo a message heard";
}

}  // namespace
}  // namespace nira::capture
