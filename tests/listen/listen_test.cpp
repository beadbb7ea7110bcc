// nira7-listen end to end: the simulator on its pseudo-terminal, the listener as a child process.
// The acknowledgements, the log file's bytes, the JSON lines, the summary, and a device that goes
// away and comes back behind the same name.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/transmitter_store.hpp"
#include "edge_case_session.hpp"
#include "listen_options.hpp"
#include "listen_output.hpp"
#include "listen_process.hpp"
#include "pty_pair.hpp"
#include "scoped_env.hpp"
#include "sim_process.hpp"
#include "temp_dir.hpp"
#include "transmitter_output.hpp"

extern char** environ;

namespace nira::listen {
namespace {

using nira::testing::kLateListenerLinger;
using nira::testing::ListenProcess;
using nira::testing::SimProcess;
using nira::testing::TempDir;
using Clock = std::chrono::steady_clock;

// What the listener keeps between runs goes to a folder of this test's own, never the home's.
const TempDir kStateFolder;
// kStateFolder is defined above kState in this translation unit, so it is built first and its path
// exists when kState puts that path in STATE_DIRECTORY. Both objects live until the program ends,
// across every test below.
const nira::testing::ScopedEnv kState("STATE_DIRECTORY", kStateFolder.path().string());

// Reads the whole file in binary mode, so CR LF pairs, NUL and high bytes come back untouched. A
// file that cannot be opened gives an empty string rather than an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One scripted session is checked from four sides: the simulator's acknowledgements, the summary's
// counts, the log file byte for byte, and each JSON line. The counts agree with one another: 2
// test plus 1 event plus 3 unrecognised is six logged lines and six JSON kinds, 3 of them
// acknowledged.
TEST(Listen, AnswersLogsAndSummarisesAsTheWindowDoes) {
    TempDir dir;
    // Each test points NIRA7_REGISTRY at a file inside its own temporary folder, so no two tests
    // share it.
    const nira::testing::ScopedEnv registry("NIRA7_REGISTRY", (dir / "registry.reg").string());
    { std::ofstream(dir / "session.txt") << nira::testing::kEdgeCaseSession; }
    SimProcess sim(
        {"--script", (dir / "session.txt").string(), "--expect-acks", "--linger", "3000"});
    const std::string port = sim.portPath();
    // The port path comes from the simulator; an empty one means it never got a terminal, and the
    // test stops at once.
    ASSERT_FALSE(port.empty());
    ListenProcess listen(
        {"--port", port, "--log", (dir / "capture.txt").string(), "--sync", "line", "--json"});
    // Waits up to 20 s for that raw text on the listener's standard output. On a timeout the
    // listener's standard error is printed to show why.
    ASSERT_TRUE(
        listen.readUntil([&] { return listen.out.find("58595A7F80FF") != std::string::npos; },
                         std::chrono::seconds(20)))
        << listen.err;
    // The simulator is stopped before its figures are read. Three acknowledgements, none
    // unexpected and none missing, means the listener answered exactly the messages the script
    // expects answered.
    sim.signal(SIGTERM);
    const auto figures = sim.figures();
    EXPECT_EQ(figures.at("acks"), "3");
    EXPECT_EQ(figures.at("acks_unexpected"), "0");
    EXPECT_EQ(figures.at("acks_missing"), "0");
    // The listener is stopped the same way and must exit with status 0; its summary is read only
    // after that exit.
    listen.signal(SIGTERM);
    EXPECT_EQ(listen.waitExit(), 0) << listen.err;

    // The summary counts right.
    const auto summary = listen.summary();
    EXPECT_EQ(summary.at("test"), "2");
    EXPECT_EQ(summary.at("event"), "1");
    // Unrecognised chunks are logged but never acknowledged. The 2 dropped are in neither the log
    // nor the JSON, since the six logged lines are all accounted for without them.
    EXPECT_EQ(summary.at("unrecognised"), "3");
    EXPECT_EQ(summary.at("dropped"), "2");
    // The listener's own count of acknowledgements must match the simulator's 3. gaps stays 0
    // because the device never went away in this run.
    EXPECT_EQ(summary.at("acks"), "3");
    EXPECT_EQ(summary.at("gaps"), "0");

    // The log file is what the window's Save gives for this traffic: stamped lines, CR LF each,
    // the bytes of an unrecognised chunk kept as they came.
    const std::vector<std::string> contents = {
        "???: " + std::string(400, 'Z'),
        "TEST: 42, CS: 43",
        "TEST: 01, CS: FE",
        "ST: 10, ID: 1B05FF, DT: 5C, D1: 00, XXXX: 1234, CS: AB",
        "???: ABCD",
        std::string("???: \x00\r\nXYZ\x7F\x80\xFF", 14),
    };
    // Each expected line is found in order. Its stamp runs from the current position to the next "
    // --> ", and its content with CR LF must follow straight after.
    const std::string file = readFile(dir / "capture.txt");
    // A stamp is one run of non-spaces, an optional second run, a time of one or two hour digits
    // with minutes and seconds, and an optional trailing run. Nothing else may stand between one
    // line's end and the next arrow.
    const QRegularExpression stamp(R"(^\S+ (?:\S+ )?\d{1,2}:\d{2}:\d{2}(?: \S+)?$)");
    std::size_t at = 0;
    for (const auto& content : contents) {
        const std::size_t arrow = file.find(" --> ", at);
        ASSERT_NE(arrow, std::string::npos) << content;
        EXPECT_TRUE(stamp.match(QString::fromStdString(file.substr(at, arrow - at))).hasMatch())
            << file.substr(at, arrow - at);
        // Taking content.size() + 2 bytes demands that CR LF follows the content at once. The last
        // content is 14 bytes, its length spelled out because it holds a NUL, and it must still
        // end in CR LF although it carries a CR LF of its own.
        EXPECT_EQ(file.substr(arrow + 5, content.size() + 2), content + "\r\n");
        // Moves past " --> " (5 bytes), the content and the CR LF. For "TEST: 42, CS: 43", which
        // is 16 bytes, that is arrow + 23.
        at = arrow + 5 + content.size() + 2;
    }
    // After the six lines the position must sit exactly at the file's end, so no extra or trailing
    // text is allowed.
    EXPECT_EQ(at, file.size()) << "nothing else in the file";

    // Every JSON line parses and holds its fields.
    std::istringstream lines(listen.out);
    std::string line;
    std::vector<std::string> kinds;
    // Standard output is split at newlines. With --json, every line must parse as one JSON object,
    // and its kind is collected in order.
    while (std::getline(lines, line)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
        const QJsonObject o = doc.object();
        kinds.push_back(o["kind"].toString().toStdString());
        // The time must have exactly three millisecond digits and a numeric offset such as +02:00,
        // the form isoTime is tested for near the end.
        EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)")
                        .match(o["time"].toString())
                        .hasMatch())
            << line;
        // acknowledged must be true for test and event lines and false for unrecognised ones,
        // which matches the 3 acknowledgements among six lines.
        EXPECT_EQ(o["acknowledged"].toBool(), kinds.back() != "unrecognised") << line;
        if (kinds.back() == "event") {
            EXPECT_EQ(o["raw"].toString(), "3E101B05FF5C001234AB");
            EXPECT_EQ(o["fields"].toObject()["ID"].toString(), "1B05FF");
            EXPECT_EQ(o["fields"].toObject()["XXXX"].toString(), "1234");
            const QJsonObject smart = o["smart"].toObject();
            // The event carries twelve smart entries; only two are checked by value.
            EXPECT_EQ(smart.size(), 12);
            EXPECT_EQ(smart["A0"].toString(), "H");
            EXPECT_EQ(smart["D0"].toString(), "L");
        }
    }
    // The kinds must come in the same order as the log file's contents, line for line.
    EXPECT_EQ(kinds, (std::vector<std::string>{"unrecognised", "test", "test", "event",
                                               "unrecognised", "unrecognised"}));
}

// Back under its name, then under another name that its stable identity leads to.
TEST(Listen, WaitsForAVanishedDeviceAndGoesOnWhenItIsBack) {
    TempDir dir;
    const nira::testing::ScopedEnv registry("NIRA7_REGISTRY", (dir / "registry.reg").string());
    std::filesystem::create_directory(dir / "by-id");
    // Two names lead to the device. link is given to the listener; identity sits in a by-id folder
    // that NIRA7_SERIAL_BY_ID points the listener to.
    const nira::testing::ScopedEnv byId("NIRA7_SERIAL_BY_ID", (dir / "by-id").string());
    const auto link = dir / "receiver";
    const auto identity = dir / "by-id" / "usb-Maker_Receiver_0042-if00-port0";
    // Replaces a symlink. create_symlink throws when the name exists, so the old one is removed
    // first; remove on an absent name just returns false.
    const auto repoint = [](const std::filesystem::path& at, const std::string& target) {
        std::filesystem::remove(at);
        std::filesystem::create_symlink(target, at);
    };
    // The first two scripts end in a long wait, so each simulator stays up until this test signals
    // it. Each script sends one test message and expects one "<".
    std::ofstream(dir / "first.txt") << "wait-open\ntest 01 FE\nexpect-ack\nwait 100000\n";
    std::ofstream(dir / "second.txt") << "wait-open\ntest 02 FD\nexpect-ack\nwait 100000\n";
    std::ofstream(dir / "third.txt") << "wait-open\ntest 03 FC\nexpect-ack\n";
    SimProcess first({"--script", (dir / "first.txt").string()});
    repoint(link, first.portPath());
    repoint(identity, first.portPath());
    // The listener is given only link; identity never appears on its command line.
    ListenProcess listen({"--port", link.string()});
    ASSERT_TRUE(listen.readUntil([&] { return listen.out.find("TEST: 01") != std::string::npos; }))
        << listen.err;

    // Stopping the first simulator takes the device away. The listener must report that it is
    // waiting rather than exit.
    first.signal(SIGTERM);
    ASSERT_TRUE(listen.readUntil([&] {
        return listen.err.find("waiting for") != std::string::npos;
    })) << listen.err;
    // Neither name may lead to the dead terminal's number meanwhile: the next pseudo-terminal
    // anyone opens (another test's) would get it and be taken.
    std::filesystem::remove(link);
    std::filesystem::remove(identity);
    // Waiting costs next to nothing.
    const long cpuBefore = listen.cpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_LE(listen.cpuMs() - cpuBefore, 50) << "busy while waiting";

    SimProcess second({"--script", (dir / "second.txt").string(), "--expect-acks"});
    // Back, but another program has it first: said, and waited for.
    const int held = ::open(second.portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    repoint(link, second.portPath());
    repoint(identity, second.portPath());
    // While the lock is held, the listener must say why it still waits rather than open the
    // device.
    ASSERT_TRUE(listen.readUntil([&] {
        return listen.err.find("still waiting for " + link.string() +
                               ": another program holds the device") != std::string::npos;
    })) << listen.err;
    ::close(held);
    ASSERT_TRUE(listen.readUntil([&] { return listen.out.find("TEST: 02") != std::string::npos; }))
        << listen.err;
    EXPECT_NE(listen.err.find("is back after"), std::string::npos) << listen.err;

    // The name is gone for good; the adapter comes back as another device.
    std::filesystem::remove(link);
    std::filesystem::remove(identity);
    second.signal(SIGTERM);
    // One acknowledgement, for the single expect-ack in the second script.
    EXPECT_EQ(second.figures().at("acks"), "1");
    SimProcess third({"--script", (dir / "third.txt").string(), "--expect-acks"});
    repoint(identity, third.portPath());
    ASSERT_TRUE(listen.readUntil([&] { return listen.out.find("TEST: 03") != std::string::npos; }))
        << listen.err;
    third.signal(SIGTERM);
    EXPECT_EQ(third.figures().at("acks"), "1");
    // SIGINT must end the listener with status 0, just as SIGTERM does elsewhere. gaps is 2: one
    // for each time the device went away.
    listen.signal(SIGINT);
    EXPECT_EQ(listen.waitExit(), 0);
    EXPECT_EQ(listen.summary().at("gaps"), "2");
}

// Listening on a pseudo-terminal by its number: when it is gone, the number goes to the next
// program that asks for a terminal. That terminal is never taken: the listener says so and ends.
TEST(Listen, APseudoTerminalsNumberGivenToAnotherProgramIsNotTaken) {
    TempDir dir;
    const nira::testing::ScopedEnv registry("NIRA7_REGISTRY", (dir / "registry.reg").string());
    std::ofstream(dir / "script.txt") << "wait-open\ntest 01 FE\nexpect-ack\nwait 100000\n";
    // Held by unique_ptr so the simulator can be destroyed at a chosen point, right after its
    // SIGTERM.
    auto sim = std::make_unique<SimProcess>(
        std::vector<std::string>{"--script", (dir / "script.txt").string(), "--no-register"});
    // number is the terminal's own path with no symlink in front, so the listener knows the device
    // only by that number.
    const std::string number = sim->portPath();
    ListenProcess listen({"--port", number});
    ASSERT_TRUE(listen.readUntil([&] { return listen.out.find("TEST: 01") != std::string::npos; }))
        << listen.err;
    sim->signal(SIGTERM);
    sim.reset();
    // Another program's terminal: the kernel hands out the lowest free number, the listener's
    // once it has let go.
    std::vector<std::unique_ptr<nira::testing::PtyPair>> others;
    // For up to 5 s the test opens new pseudo-terminals until one gets the listener's old number.
    // The cap of 16 pairs bounds how many are opened; past it, the loop only keeps reading the
    // listener's output until the deadline.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && (others.empty() || others.back()->path() != number)) {
        // A predicate that is never true makes readUntil just gather 20 ms of the listener's
        // output on each pass.
        listen.readUntil([] { return false; }, std::chrono::milliseconds(20));
        if (others.size() < 16) {
            others.push_back(std::make_unique<nira::testing::PtyPair>());
        }
    }
    // Whether or not the number came back, the listener must exit on its own within 5 s.
    ASSERT_TRUE(
        listen.readUntil([&] { return listen.exited().has_value(); }, std::chrono::seconds(5)))
        << listen.err;
    EXPECT_EQ(listen.waitExit(), 0) << "a session whose terminal ended is over";
    // Its messages must say the device is gone and will not be waited for, and never that it is
    // back.
    EXPECT_NE(listen.err.find("is gone (unplugged or switched off)"), std::string::npos);
    EXPECT_NE(listen.err.find("it is not waited for"), std::string::npos) << listen.err;
    EXPECT_EQ(listen.err.find("is back"), std::string::npos) << listen.err;
    // Every terminal the test opened must still echo, the one holding the old number included.
    // That means the listener changed none of their settings.
    for (const auto& other : others) {
        EXPECT_TRUE(other->echoing()) << other->path() << " was made raw";
    }
    EXPECT_EQ(listen.summary().at("test"), "1");
}

TEST(Listen, WaitsAtStartForAnAbsentDeviceAndSaysWhyEachTimeItChanges) {
    TempDir dir;
    const nira::testing::ScopedEnv registry("NIRA7_REGISTRY", (dir / "registry.reg").string());
    const auto link = dir / "receiver";
    // The link does not exist yet, so the listener starts with nothing to open and must wait
    // instead of exiting.
    ListenProcess listen({"--port", link.string()});
    ASSERT_TRUE(listen.readUntil([&] {
        return listen.err.find("waiting for " + link.string() + ": there is no such device") !=
               std::string::npos;
    })) << listen.err;

    std::ofstream(dir / "script.txt") << "wait-open\ntest 01 FE\nexpect-ack\n";
    SimProcess sim({"--script", (dir / "script.txt").string(), "--expect-acks"});
    // Another program holds it first.
    const int held = ::open(sim.portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // The symlink is made only after the lock is held, so the first open the listener can make
    // finds the device taken.
    std::filesystem::create_symlink(sim.portPath(), link);
    ASSERT_TRUE(listen.readUntil([&] {
        return listen.err.find("still waiting for " + link.string() +
                               ": another program holds the device") != std::string::npos;
    })) << listen.err;
    ::close(held);
    ASSERT_TRUE(listen.readUntil([&] { return listen.out.find("TEST: 01") != std::string::npos; }))
        << listen.err;
    // Once it has the device, it must say it listens on the link, named as given.
    EXPECT_NE(listen.err.find("listening on " + link.string()), std::string::npos) << listen.err;
    // Each reason once, not once a second.
    const auto told = [&](const std::string& what) {
        std::size_t times = 0;
        for (auto at = listen.err.find(what); at != std::string::npos;
             at = listen.err.find(what, at + 1)) {
            ++times;
        }
        return times;
    };
    // Each reason for waiting must be printed once while it lasts, however long the wait.
    EXPECT_EQ(told("another program holds"), 1U) << listen.err;
    EXPECT_EQ(told("no such device"), 1U) << listen.err;
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.figures().at("acks"), "1");
    listen.signal(SIGINT);
    EXPECT_EQ(listen.waitExit(), 0);
}

// Lines of a log file; each must be one stamped line, none glued to another or cut short.
std::vector<std::string> logLines(const std::filesystem::path& path) {
    // Splits the file at CR LF; a tail without CR LF fails the test and is left out. Each line
    // must hold exactly one " --> ": none means it was cut, and two mean two lines were joined.
    const std::string text = readFile(path);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << path << ": a line without its end";
        if (end == std::string::npos) {
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    for (const auto& line : lines) {
        EXPECT_NE(line.find(" --> "), std::string::npos) << "cut short: " << line;
        EXPECT_EQ(line.find(" --> "), line.rfind(" --> ")) << "glued: " << line;
    }
    return lines;
}

// The messages the listener logged: test + event + unrecognised from its summary. The dropped ones
// are not among them.
long logged(const std::map<std::string, std::string>& summary) {
    return std::stol(summary.at("test")) + std::stol(summary.at("event")) +
           std::stol(summary.at("unrecognised"));
}

// Standard output that nobody reads, or that is gone: the receiver keeps getting its "<", every
// line is in the log, and SIGTERM still ends the listener.
TEST(Listen, AnOutputNobodyReadsHoldsUpNeitherTheReceiverNorTheLog) {
    // The same run happens twice: first with standard output left unread, then with it closed.
    for (const bool closed : {false, true}) {
        TempDir dir;
        const nira::testing::ScopedEnv registry("NIRA7_REGISTRY", (dir / "registry.reg").string());
        // 100 ms apart: a listener late under load still reads each message on its own.
        SimProcess sim({"--count", "100", "--interval", "100", "--wait-open", "--linger",
                        kLateListenerLinger});
        ListenProcess listen(
            {"--port", sim.portPath(), "--log", (dir / "log.txt").string(), "--json"});
        // Either the test stops draining the listener's pipe or closes its end. The JSON lines
        // then go to an output that fills up or fails.
        closed ? listen.closeOutput() : listen.stopReadingOutput();
        ASSERT_TRUE(readUntilSimEnds(listen, sim, std::chrono::seconds(60)));
        const auto figures = sim.figures();
        listen.signal(SIGTERM);
        ASSERT_EQ(listen.waitExit(), 0) << (closed ? "closed: " : "unread: ") << listen.err;
        const auto summary = listen.summary();
        EXPECT_EQ(summary.at("acks"), figures.at("acks"));
        // Held up, it would answer only what fits the pipe's one page: about 40 lines.
        EXPECT_GE(std::stol(figures.at("acks")), 80) << "the receiver was held up";
        // Every logged message must be in the log: the file's line count equals test + event +
        // unrecognised, even though output lines were dropped.
        EXPECT_EQ(static_cast<long>(logLines(dir / "log.txt").size()), logged(summary));
        // output_dropped must be above zero, and standard error must mention the loss.
        EXPECT_GT(std::stol(summary.at("output_dropped")), 0);
        EXPECT_NE(listen.err.find("dropped"), std::string::npos) << listen.err;
    }
}

// The log file hits a size limit (as a full disk would): no half line is left, the lost lines
// are counted, the receiver still gets every "<".
TEST(Listen, AShortWriteLeavesNoHalfLineAndCountsTheLoss) {
    TempDir dir;
    const nira::testing::ScopedEnv registry("NIRA7_REGISTRY", (dir / "registry.reg").string());
    SimProcess sim(
        {"--count", "60", "--interval", "100", "--wait-open", "--linger", kLateListenerLinger});
    // prlimit runs the listener, NIRA_LISTEN_EXE, with a file size limit of 2000 bytes, so the
    // kernel refuses writes past that size. Status 0 shows the listener outlives those refusals.
    ListenProcess listen({"--fsize=2000", NIRA_LISTEN_EXE, "--port", sim.portPath(), "--log",
                          (dir / "log.txt").string()},
                         "/usr/bin/prlimit");
    ASSERT_TRUE(readUntilSimEnds(listen, sim, std::chrono::seconds(30)));
    const auto figures = sim.figures();
    listen.signal(SIGTERM);
    ASSERT_EQ(listen.waitExit(), 0) << listen.err;
    const auto summary = listen.summary();
    EXPECT_EQ(summary.at("acks"), figures.at("acks"));
    const auto lines = logLines(dir / "log.txt");
    // More than ten whole lines must fit under the limit. logLines fails the test if the last one
    // is cut.
    EXPECT_GT(lines.size(), 10U);
    EXPECT_GT(std::stol(summary.at("log_lines_lost")), 0);
    // Lines kept plus lines counted lost must equal every logged message, so no line goes missing
    // without being counted.
    EXPECT_EQ(static_cast<long>(lines.size()) + std::stol(summary.at("log_lines_lost")),
              logged(summary));
    EXPECT_NE(listen.err.find("cannot write the log file"), std::string::npos) << listen.err;
}

// The log moved away (and SIGHUP after it, as log rotation does) and then deleted: the listener
// notices at the next line and writes to the name anew; no line is lost.
TEST(Listen, ALogMovedOrDeletedIsOpenedAgainWithoutLosingALine) {
    TempDir dir;
    const nira::testing::ScopedEnv registry("NIRA7_REGISTRY", (dir / "registry.reg").string());
    SimProcess sim(
        {"--count", "60", "--interval", "100", "--wait-open", "--linger", kLateListenerLinger});
    const auto log = dir / "log.txt";
    ListenProcess listen({"--port", sim.portPath(), "--log", log.string(), "--sync", "second"});
    // The listener's standard output line count works as a clock: each step waits until more
    // messages have gone through.
    const auto linesOut = [&] { return listen.outLines(); };
    ASSERT_TRUE(listen.readUntil([&] { return linesOut() >= 15U; }, std::chrono::seconds(20)));
    // The rename leaves the listener's open descriptor on the same file, now log.1. The listener
    // must notice that the name no longer leads to it and write to log.txt anew.
    std::filesystem::rename(log, dir / "log.1");
    ASSERT_TRUE(listen.readUntil([&] { return linesOut() >= 25U; }, std::chrono::seconds(20)));
    // SIGHUP comes after the rename, as a rotation tool sends it. The run must go on and lose
    // nothing.
    listen.signal(SIGHUP);
    ASSERT_TRUE(listen.readUntil([&] { return linesOut() >= 35U; }, std::chrono::seconds(20)));
    // The lines in log.txt are read before it is deleted, so they are still counted.
    const auto kept = logLines(log);
    std::filesystem::remove(log);
    ASSERT_TRUE(readUntilSimEnds(listen, sim, std::chrono::seconds(30)));
    listen.signal(SIGTERM);
    ASSERT_EQ(listen.waitExit(), 0) << listen.err;
    // Together, the renamed file, the one read before deletion and the one written after it must
    // hold exactly every logged message.
    const long total =
        static_cast<long>(logLines(dir / "log.1").size() + kept.size() + logLines(log).size());
    EXPECT_EQ(total, logged(listen.summary()));
    EXPECT_NE(listen.err.find("was deleted or moved"), std::string::npos) << listen.err;
}

// Whether a process takes SIGTERM itself (blocked for its own waiter, or handled) rather than
// being ended by it.
bool takesSigterm(pid_t pid) {
    // A process that has ended leaves this stream failed; nothing is read, and the answer is
    // false.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    unsigned long long taken = 0;
    while (std::getline(status, line)) {
        // Only the blocked (SigBlk) and caught (SigCgt) masks count; an ignored signal does not.
        // rfind(prefix, 0) == 0 tests for a prefix. Both prefixes are 7 bytes long, and stoull
        // skips the whitespace before the hex digits.
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
            taken |= std::stoull(line.substr(7), nullptr, 16);
        }
    }
    // Signal n is bit n - 1 of the mask. SIGTERM is 15, so it tests bit 14, which is 0x4000.
    return (taken & (1ULL << (SIGTERM - 1))) != 0;
}

// A stop while the start is held up (here by a log that is a pipe nobody reads yet) ends the
// listener as any stop does, with its summary: it is not killed.
TEST(Listen, AStopDuringTheStartEndsItWithItsSummary) {
    TempDir dir;
    const nira::testing::ScopedEnv registry("NIRA7_REGISTRY", (dir / "registry.reg").string());
    const nira::testing::PtyPair pty;
    const auto log = dir / "log.pipe";
    // A FIFO serves as the log. Opening a FIFO for writing blocks until some process opens it for
    // reading, and that is what holds the start up.
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    ListenProcess listen({"--port", pty.path(), "--log", log.string()});
    // Polls /proc until SIGTERM is blocked or caught. Sent before then, it would end the listener
    // with no summary.
    ASSERT_TRUE(
        listen.readUntil([&] { return takesSigterm(listen.pid()); }, std::chrono::seconds(30)))
        << "held up in its start, it would be killed by a stop: " << listen.err;
    listen.signal(SIGTERM);
    // A non-blocking read-only open returns at once without needing a writer. By giving the FIFO a
    // reader, it lets the listener's pending open complete, so it can act on the SIGTERM already
    // sent.
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(listen.waitExit(), 0) << listen.err;
    // An acks entry in the summary shows the stop was handled, not fatal.
    EXPECT_EQ(listen.summary().count("acks"), 1U) << listen.err;
    ::close(reader);
}

TEST(Listen, BadCommandLinesAndPortsSayWhatIsWrong) {
    // Each case gives arguments, the expected exit status and a phrase standard error must
    // contain. Status 2 marks a command line that is wrong in itself; 1 marks one that is well
    // formed but cannot be carried out.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--bogus"}, 2, "unknown option"},
        {{}, 2, "no port given"},
        {{"--port", "x", "--speed", "12345"}, 2, "unknown line speed"},
        {{"--port"}, 2, "--port needs"},
        {{"--port", "x", "--sync", "line"}, 2, "--sync is for the log file"},
        {{"--port", "x", "--log", "l", "--sync", "often"}, 2, "unknown --sync \"often\""},
        {{"--port", "/dev/null"}, 1, "cannot listen on /dev/null: it is not a serial device"},
        {{"--port", "/dev/nira7-no-such-port", "--log", "/nonexistent/dir/log.txt"},
         1,
         "cannot open the log file"},
        {{"--port", "/dev/null", "--transmitters", "/nonexistent/site.csv"},
         1,
         "the list of transmitters \"/nonexistent/site.csv\" cannot be used: it cannot be read"},
    };
    // Both port and log are unusable in one case, and the phrase expected there is the log's.
    for (const auto& c : cases) {
        ListenProcess listen(c.args);
        EXPECT_EQ(listen.waitExit(), c.status) << c.says;
        EXPECT_NE(listen.err.find(c.says), std::string::npos) << listen.err;
        // Exactly one newline: each refusal is a single line of standard error.
        EXPECT_EQ(std::count(listen.err.begin(), listen.err.end(), '\n'), 1) << listen.err;
    }
    ListenProcess version({"--version"});
    EXPECT_EQ(version.waitExit(), 0);
    // --version must print exactly this on standard output, newline included, and exit 0.
    EXPECT_EQ(version.out, "nira7-listen 0.3\n");
}

// Lists no site would keep: what cannot be a list is refused at once with one sentence (no wait
// on a FIFO, no growth on a device); what can is read beside the receiver, its bad lines told
// with a bound, and nothing quoted from it reaches the terminal raw.
TEST(Listen, AnySiteListGetsAClearAnswerAndTheReceiverIsAnsweredMeanwhile) {
    TempDir dir;
    const nira::testing::ScopedEnv registry("NIRA7_REGISTRY", (dir / "registry.reg").string());
    // Writes text to a file in the test folder in binary mode and returns its path. The temporary
    // ofstream is flushed and closed at the end of the statement.
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    ASSERT_EQ(::mkfifo((dir / "fifo.csv").c_str(), 0600), 0);
    const struct {
        std::string list;
        const char* says;
    } refused[] = {
        {"/dev/zero", "it is a device, not a file"},
        {(dir / "fifo.csv").string(), "it is a FIFO"},
        {dir.path().string(), "it is a folder"},
        {write("wide.csv", "id," + std::string(70000, 'n') + "\n"), "first line is longer"},
        {write("noid.csv", "name,zone\nFront,1\n"), "no \"id\" column"},
    };
    // The port is /dev/null, which the previous test shows is refused on its own. A single line
    // about the list and status 1 mean the list is judged before the port.
    for (const auto& c : refused) {
        ListenProcess listen({"--port", "/dev/null", "--transmitters", c.list});
        EXPECT_EQ(listen.waitExit(), 1) << c.says;
        EXPECT_NE(listen.err.find(c.says), std::string::npos) << listen.err;
        EXPECT_EQ(std::count(listen.err.begin(), listen.err.end(), '\n'), 1) << listen.err;
    }

    // One file with every kind of trouble a read list can hold, and a million bad lines after.
    std::string text = "id,name\n";
    text += "1B0000," + std::string(100000, 'x') + "\n";  // a line over 64 KiB
    text += "1B0001," + std::string(300, 'y') + "\n";     // a name over 256
    text += "1B0002,T\xED\xA0\x80r Nord\n";               // a surrogate
    text += "00000\x1B[2J\x1B[31mFAKE,Painted\n";         // escapes in an ID
    text += "1B0003,=HYPERLINK(\"http://x\")\n";          // a formula
    // Each appended line is at most 10 bytes ("zz", six digits, ",\n"), so the million add under
    // 10,000,000 bytes. Reserving 12,000,000 leaves room without regrowing.
    text.reserve(text.size() + 12'000'000);
    for (int i = 0; i < 1'000'000; ++i) {
        text += "zz" + std::to_string(i) + ",\n";  // never six hex digits
    }
    const std::string list = write("site.csv", text);
    // The test writes frames into one end of this pseudo-terminal pair and reads the listener's
    // answers from it; the listener is on the other end.
    nira::testing::PtyPair receiver;
    ListenProcess listen({"--port", receiver.path(), "--json", "--transmitters", list});
    // The first frame is sent as soon as the listener says it is listening, while the million-line
    // list may still be being read.
    ASSERT_TRUE(listen.readUntil([&] {
        return listen.err.find("listening on") != std::string::npos;
    })) << listen.err;
    // The first message is answered whatever the list's reading has come to.
    ASSERT_TRUE(receiver.send(std::string("\x3E\x10\x1B\x00\x00\x5C\x00\x12\x34\xAB", 10)));
    EXPECT_EQ(receiver.receive(30000), "<");
    // "is read:" marks the list as fully read, and up to 120 s is allowed for it. On a timeout
    // only the first 2000 bytes of standard error are shown.
    ASSERT_TRUE(listen.readUntil([&] { return listen.err.find("is read:") != std::string::npos; },
                                 std::chrono::seconds(120)))
        << listen.err.substr(0, 2000);
    // The second frame differs from the first only in its fifth byte. It is sent after the list is
    // read, so its transmitter's name is known by then.
    ASSERT_TRUE(receiver.send(std::string("\x3E\x10\x1B\x00\x02\x5C\x00\x12\x34\xAB", 10)));
    EXPECT_EQ(receiver.receive(30000), "<");
    ASSERT_TRUE(listen.readUntil([&] { return listen.outLines() >= 2; }));
    listen.signal(SIGTERM);
    EXPECT_EQ(listen.waitExit(), 0) << listen.err;
    // The first bad lines are each named: the overlong line by its number, the long name by its
    // ID, and the escaped ID with \x1B spelled out.
    EXPECT_NE(listen.err.find("line 2: the line is longer than 64 KiB"), std::string::npos)
        << listen.err.substr(0, 2000);
    EXPECT_NE(listen.err.find("1B0001's name is longer than 256 characters"), std::string::npos);
    EXPECT_NE(listen.err.find("\"00000\\x1B[2J\\x1B[31mFAKE\" is not a transmitter ID"),
              std::string::npos)
        << listen.err.substr(0, 2000);
    // No raw ESC byte may appear anywhere in standard error; the ID's escapes appear only in
    // spelled-out form.
    EXPECT_EQ(listen.err.find('\x1B'), std::string::npos) << "a raw escape reached the terminal";
    // The rest of the million are folded into one count. On failure, the last 1500 bytes of
    // standard error are shown, where that count would be.
    EXPECT_NE(listen.err.find("and 999983 more lines not used"), std::string::npos)
        << listen.err.substr(listen.err.size() - std::min<std::size_t>(listen.err.size(), 1500));
    // Standard error must stay under 8000 bytes despite over a million bad lines.
    EXPECT_LT(listen.err.size(), 8000U) << "bad lines are told with a bound";
    // The second message's transmitter has its name, as valid UTF-8 (the surrogate replaced).
    std::vector<std::string> lines;
    std::istringstream out(listen.out);
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    // Exactly two JSON lines, one per frame; the first frame's transmitter has no name in the
    // list.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].find("\"name\""), std::string::npos) << lines[0];
    // Each of the surrogate's three bytes comes out as U+FFFD (EF BF BD), so the name stays valid
    // UTF-8 with "T" and "r Nord" kept.
    EXPECT_NE(lines[1].find("\"name\":\"T\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDr Nord\""),
              std::string::npos)
        << lines[1];
}

// Without publishing, what was heard is kept in the state folder, one file per port, and a
// restart goes on counting.
TEST(Listen, WithoutPublishingARestartGoesOnCounting) {
    TempDir dir;
    const nira::testing::ScopedEnv registry("NIRA7_REGISTRY", (dir / "registry.reg").string());
    // This test's own STATE_DIRECTORY, so the folder it inspects holds only its own two runs.
    const nira::testing::ScopedEnv state("STATE_DIRECTORY", (dir / "state").string());
    std::ofstream(dir / "site.csv") << "id,name\n1B05FF,Hall\n";
    const auto link = dir / "receiver";
    // Two runs on the same link name, each with a new simulator and listener, each ended by
    // SIGTERM before the next starts.
    for (int run = 1; run <= 2; ++run) {
        // Another frame at each run: the same one again within two seconds is a repeat.
        std::ofstream(dir / "s.txt", std::ios::trunc)
            << "wait-open\nevent 10 1B 05 FF 5C 0" << run << " 12 34 AB\nexpect-ack\n"
            << "test 01 FE\nexpect-ack\nwait 100000\n";
        SimProcess sim({"--script", (dir / "s.txt").string()});
        std::filesystem::remove(link);
        // The link is pointed anew at each run's simulator. The kept file must be named after the
        // link, not after the terminal behind it.
        std::filesystem::create_symlink(sim.portPath(), link);
        ListenProcess listen(
            {"--port", link.string(), "--transmitters", (dir / "site.csv").string()});
        ASSERT_TRUE(listen.readUntil([&] {
            return listen.out.find("TEST: 01") != std::string::npos;
        })) << listen.err;
        listen.signal(SIGTERM);
        EXPECT_EQ(listen.waitExit(), 0) << listen.err;
    }
    std::filesystem::path file;
    // file ends as the last entry listed; an empty folder leaves it empty and fails the next
    // check.
    for (const auto& entry :
         std::filesystem::directory_iterator(dir / "state" / "transmitters-heard")) {
        file = entry.path();
    }
    ASSERT_FALSE(file.empty());
    EXPECT_NE(file.filename().string().find("receiver"), std::string::npos) << file;
    std::string said;
    // loadKept reports any problem in said. The restored table must hold one transmitter with 2
    // messages, one event per run, and 2 test messages over both runs.
    const auto kept = capture::loadKept(file, said);
    ASSERT_TRUE(kept) << said;
    capture::TransmitterTable table;
    capture::restoreKept(table, *kept);
    ASSERT_EQ(table.rows().size(), 1U);
    EXPECT_EQ(table.rows()[0].messages, 2U);
    EXPECT_EQ(table.testMessages(), 2U);
}

TEST(ListenOptions, BrokerSettingsAreReadAndBadOnesRefusedWithASentence) {
    // Every call gets "--port /dev/ttyUSB0" put in front, so a case need not name a port. The
    // environment is a map captured by value and looked up by name; an absent variable gives
    // nullopt.
    const auto parse = [](std::vector<std::string> args,
                          std::map<std::string, std::string> environment = {}) {
        args.insert(args.begin(), {"--port", "/dev/ttyUSB0"});
        return parseOptions(args, [environment](const char* name) -> std::optional<std::string> {
            const auto found = environment.find(name);
            return found == environment.end() ? std::nullopt
                                              : std::optional<std::string>(found->second);
        });
    };
    // Without MQTT built in, --mqtt must be refused saying so, and nothing further here applies.
    if (!mqttBuiltIn()) {
        EXPECT_NE(parse({"--mqtt", "mqtt://h"}).error.find("no MQTT"), std::string::npos);
        return;
    }
    TempDir dir;
    std::ofstream(dir / "password") << "s3cret\r\nsecond line\n";
    // URL, user and password file come from the command line; a topic and another URL come from
    // the environment.
    const Parsed good =
        parse({"--mqtt", "mqtts://[::1]:9883/", "--mqtt-user", "site", "--mqtt-password-file",
               (dir / "password").string(), "--mqtt-spool-size", "2M"},
              {{"NIRA7_MQTT_TOPIC", "a/b"}, {"NIRA7_MQTT_URL", "mqtt://other"}});
    ASSERT_TRUE(good.options) << good.error;
    const MqttOptions& m = good.options->mqtt;
    EXPECT_EQ(m.host, "::1");
    EXPECT_EQ(m.port, 9883);
    EXPECT_TRUE(m.tls);
    EXPECT_EQ(m.topic, "a/b") << "from the environment";
    // Only the password file's first line is taken, without its CR LF.
    EXPECT_EQ(m.password, "s3cret");
#ifndef _WIN32
    // A password others may read is said; one the user's alone is not.
    std::filesystem::permissions(dir / "password", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write |
                                                       std::filesystem::perms::others_read);
    const auto notesFor = [&] {
        return parse({"--mqtt", "mqtt://h", "--mqtt-user", "site", "--mqtt-password-file",
                      (dir / "password").string()})
            .notes;
    };
    const auto notes = notesFor();
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_NE(notes[0].find("may be read by other users of this machine (mode 0604): chmod 600"),
              std::string::npos)
        << notes[0];
    // With others' read taken away, leaving 0600, there must be no note at all.
    std::filesystem::permissions(
        dir / "password", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(notesFor().empty());
#endif
    // "2M" is read in binary units: 2 × 1024 × 1024 = 2097152 bytes.
    EXPECT_EQ(m.spoolBytes, 2U * 1024 * 1024);
    EXPECT_EQ(m.drainRate, 100U) << "a backlog is drained at a bounded rate by default";
    EXPECT_TRUE(m.discovery.empty()) << "discovery is asked for";
    // --mqtt-discovery followed by another option takes the default prefix "homeassistant";
    // followed by a plain word, it takes that word.
    EXPECT_EQ(parse({"--mqtt", "mqtt://h", "--mqtt-discovery", "--json"}).options->mqtt.discovery,
              "homeassistant");
    EXPECT_EQ(parse({"--mqtt", "mqtt://h", "--mqtt-discovery", "ha"}).options->mqtt.discovery,
              "ha");
    // A time is a number with an optional unit s, m, h or d, and a bare number is seconds: 30m is
    // 1800 s and 1d is 86400 s.
    for (const auto& [text, seconds] : std::vector<std::pair<std::string, long>>{
             {"90", 90}, {"90s", 90}, {"30m", 1800}, {"2h", 7200}, {"1d", 86400}}) {
        const Parsed p = parse({"--missing-after", text});
        ASSERT_TRUE(p.options) << p.error;
        EXPECT_EQ(p.options->missingAfter, std::chrono::seconds(seconds)) << text;
    }
    // With nothing on the command line, the list and the time come from the environment. An
    // unreadable time there is refused too.
    const Parsed fromService = parse(
        {}, {{"NIRA7_TRANSMITTERS", "/etc/nira7-listen/site.csv"}, {"NIRA7_MISSING_AFTER", "2h"}});
    ASSERT_TRUE(fromService.options) << fromService.error;
    EXPECT_EQ(fromService.options->transmitters, "/etc/nira7-listen/site.csv");
    EXPECT_EQ(fromService.options->missingAfter, std::chrono::hours(2));
    EXPECT_NE(parse({}, {{"NIRA7_MISSING_AFTER", "later"}}).error.find("is not a time"),
              std::string::npos);
    // By default up to 1000 strangers are kept and their states are on.
    EXPECT_EQ(parse({}).options->strangersKept, 1000U) << "strangers are bounded by default";
    EXPECT_TRUE(parse({}).options->strangerStates);
    const Parsed strangers = parse({"--keep-strangers", "50", "--no-stranger-states"});
    ASSERT_TRUE(strangers.options) << strangers.error;
    EXPECT_EQ(strangers.options->strangersKept, 50U);
    EXPECT_FALSE(strangers.options->strangerStates);
    // From the environment, "0" keeps no strangers and "no" turns their states off. "off" is
    // refused with a sentence naming "yes".
    const Parsed strangersFromService =
        parse({}, {{"NIRA7_KEEP_STRANGERS", "0"}, {"NIRA7_STRANGER_STATES", "no"}});
    ASSERT_TRUE(strangersFromService.options) << strangersFromService.error;
    EXPECT_EQ(strangersFromService.options->strangersKept, 0U);
    EXPECT_FALSE(strangersFromService.options->strangerStates);
    EXPECT_NE(parse({}, {{"NIRA7_STRANGER_STATES", "off"}}).error.find("neither \"yes\" nor"),
              std::string::npos);
    // A drain rate of 0 is accepted, unlike the default of 100, and the environment may set the
    // rate too.
    EXPECT_EQ(parse({"--mqtt", "mqtt://h", "--mqtt-drain-rate", "0"}).options->mqtt.drainRate, 0U);
    EXPECT_EQ(
        parse({"--mqtt", "mqtt://h"}, {{"NIRA7_MQTT_DRAIN_RATE", "250"}}).options->mqtt.drainRate,
        250U);
    // A URL from the environment is enough on its own; with no port in it, 1883 is used.
    const Parsed fromEnvironment = parse({}, {{"NIRA7_MQTT_URL", "mqtt://broker.site"},
                                              {"NIRA7_MQTT_USER", "u"},
                                              {"NIRA7_MQTT_PASSWORD", "p"}});
    ASSERT_TRUE(fromEnvironment.options) << fromEnvironment.error;
    EXPECT_EQ(fromEnvironment.options->mqtt.port, 1883);
    EXPECT_EQ(fromEnvironment.options->mqtt.password, "p");
    // The '#' in the host name and the '+' in the port each become '_', and only the last
    // component of the port's path is kept.
    EXPECT_EQ(defaultTopicPrefix("pc#1", "/dev/serial/by-id/usb-X+Y-port0"),
              "nira7/pc_1/usb-X_Y-port0");
    EXPECT_EQ(defaultTopicPrefix("pc", "COM3"), "nira7/pc/COM3");
    // One spool folder per prefix: no two prefixes share one.
    EXPECT_EQ(spoolFolderName("site/7/receiver"), "site_2F7_2Freceiver");
    EXPECT_EQ(spoolFolderName("."), "_2E");
    // Each pair must give two different names, however close. That covers "a_b" and "a/b",
    // "a_2Fb", which is what "a/b" itself turns into, and names differing only in non-ASCII
    // letters. Every result uses only ASCII letters, digits, '.', '_' and '-'.
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"site/пост", "site/узел"}, {"a_b", "a/b"}, {"a_2Fb", "a/b"}, {"x y", "x_y"}}) {
        EXPECT_NE(spoolFolderName(a), spoolFolderName(b)) << a << " and " << b;
        EXPECT_EQ(spoolFolderName(a).find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-"),
                  std::string::npos);
    }
    // oldSpoolFolderName gives both Cyrillic names the same folder, where spoolFolderName above
    // keeps them apart.
    EXPECT_EQ(oldSpoolFolderName("site/пост"), oldSpoolFolderName("site/узел"));
    // %h and %p as the default prefix has them.
    EXPECT_EQ(expandTopicPrefix("site-7/%p", "pc", "/dev/serial/by-id/usb-X+Y-port0"),
              "site-7/usb-X_Y-port0");
    EXPECT_EQ(expandTopicPrefix("%h/%p/100%%/%x", "pc#1", "COM3"), "pc_1/COM3/100%/%x");
    // Names the system gives may hold what no topic may: each such byte or character is "_",
    // and what is left passes the prefix's own check.
    for (const auto& [port, level] :
         std::vector<std::pair<std::string, std::string>>{{"/dev/tty\x7f"
                                                           "1",
                                                           "tty_1"},
                                                          {"/dev/tty\xff", "tty_"},
                                                          {"/dev/\xc2\x85x", "_x"},
                                                          {"/dev/\xe2\x80\xaeusb", "_usb"},
                                                          {"/dev/пост", "пост"}}) {
        const std::string prefix = defaultTopicPrefix("pc", port);
        EXPECT_EQ(prefix, "nira7/pc/" + level);
        EXPECT_EQ(topicPrefixFault(prefix), "") << prefix;
    }

    // Each case must give no options and an error containing the phrase, which is matched only as
    // a substring.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } bad[] = {
        {{"--mqtt", "http://h"}, "is not an mqtt:// or mqtts:// URL"},
        {{"--mqtt", "mqtt://"}, "names no host"},
        {{"--mqtt", "mqtt://h:0"}, "is not a number from 1 to 65535"},
        {{"--mqtt", "mqtt://h:70000"}, "is not a number from 1 to 65535"},
        {{"--mqtt", "mqtt://h:"}, "ends in a colon without a port"},
        {{"--mqtt", "mqtt://[::1"}, "does not close it"},
        {{"--mqtt", "mqtt://h/topic"}, "has a path"},
        {{"--mqtt", "mqtt://u:pw@h"}, "every user sees the command line"},
        {{"--mqtt", "mqtt://h", "--mqtt-password", "pw"}, "seen by every user of the machine"},
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a/+/b"}, "holds \"+\": MQTT takes + and #"},
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a/#"}, "holds \"#\""},
        {{"--mqtt", "mqtt://h", "--mqtt-topic", std::string("a\0b", 3)}, "a NUL character"},
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a/"}, "empty level"},
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "$SYS/x"}, "keep for their own topics"},
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a\x01"}, "not UTF-8 text without control"},
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "caf\xc3"}, "not UTF-8 text without control"},
        // What the broker's library refuses in a client id or topic, and what misleads a reader.
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a/\xed\xa0\x80"}, "not UTF-8 text"},  // surrogate
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a/\xc2\x85"}, "not UTF-8 text"},      // C1 control
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a/\xef\xbf\xbf"}, "not UTF-8 text"},  // U+FFFF
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a/\xc0\xaf"}, "not UTF-8 text"},      // overlong
        {{"--mqtt", "mqtt://h", "--mqtt-topic", "a/\xf4\x90\x80\x80"}, "not UTF-8 text"},
        {{"--mqtt", "mqtt://h", "--mqtt-topic",
          "a/\xe2\x80\xae"
          "b"},
         "a text direction control"},
        {{"--mqtt", "mqtt://h", "--mqtt-drain-rate", "fast"}, "not a number of messages a second"},
        {{"--sync", "line"}, "--sync is for the log file and the spool"},
        {{"--missing-after", "soon"}, "is not a time: a number and s, m, h or d"},
        {{"--missing-after", "0m"}, "\"0m\" is no time: at least 1s"},
        {{"--missing-after", "5y"}, "is not a time"},
        {{"--missing-after", "m"}, "is not a time"},
        {{"--missing-after", "367d"}, "--missing-after \"367d\" is longer than the most, 366d"},
        {{"--missing-after", "8785h"}, "is longer than the most, 366d"},
        {{"--missing-after", "99999999999999999999"}, "is longer than the most, 366d"},
        {{"--transmitters"}, "--transmitters needs the site's list"},
        {{"--keep-strangers"}, "--keep-strangers needs a number"},
        {{"--keep-strangers", "-1"}, "is not a number of transmitters"},
        {{"--keep-strangers", "2000000"}, "is not a number of transmitters"},
        {{"--mqtt", "mqtt://h", "--mqtt-discovery", "ha/+"}, "the discovery prefix: "},
        {{"--mqtt", "mqtt://h", "--mqtt-spool-size", "10k"}, "below its least, 64k"},
        {{"--mqtt", "mqtt://h", "--mqtt-spool-size", "lots"}, "is not a number of bytes"},
        {{"--mqtt", "mqtt://h", "--mqtt-spool-size", "2000000G"}, "is above its most, 1048576G"},
        {{"--mqtt", "mqtt://h", "--mqtt-user", "u", "--mqtt-password-file", "/nonexistent/pw"},
         "cannot read the password file"},
        {{"--mqtt", "mqtt://h", "--mqtt-ca", "/etc/hostname"}, "are for TLS: use an mqtts:// URL"},
        {{"--mqtt", "mqtts://h", "--mqtt-ca", "/nonexistent/ca.crt"}, "cannot read the TLS file"},
        {{"--mqtt", "mqtts://h", "--mqtt-cert", "/etc/hostname"}, "needs its key"},
        {{"--mqtt-topic", "a/b"}, "--mqtt-topic is for publishing: give --mqtt URL too"},
        {{"--mqtt"}, "--mqtt needs a value"},
        {{"--mqtt-bogus", "x"}, "unknown option"},
    };
    // Among the bad cases: 366 days are 8784 hours, so 8785h is one hour over the most. A 20-digit
    // number too large for a long must still be called too long. 1048576G is the largest spool
    // size and 64k the least.
    for (const auto& c : bad) {
        const Parsed parsed = parse(c.args);
        EXPECT_FALSE(parsed.options) << c.says;
        EXPECT_NE(parsed.error.find(c.says), std::string::npos) << parsed.error;
    }
    // A password from the environment without a user name is refused.
    EXPECT_NE(parse({"--mqtt", "mqtt://h"}, {{"NIRA7_MQTT_PASSWORD", "p"}})
                  .error.find("without a user name"),
              std::string::npos);
}

TEST(ListenOutput, IsoTimeHasMillisecondsAndTheOffset) {
    // 1765375501123 ms since the epoch; its last three digits, 123, become the milliseconds.
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1765375501123));
    {
        const nira::testing::ScopedEnv zone("TZ", "UTC");
        // tzset makes the C library read TZ again after ScopedEnv changes it; without it, the
        // earlier zone could still be in use.
        tzset();
        EXPECT_EQ(isoTime(when), "2025-12-10T14:05:01.123+00:00");
    }
    {
        // In POSIX TZ syntax "EET-2" means two hours east of UTC, so the same instant reads
        // 16:05:01 with +02:00.
        const nira::testing::ScopedEnv zone("TZ", "EET-2");
        tzset();
        EXPECT_EQ(isoTime(when), "2025-12-10T16:05:01.123+02:00");
    }
    // Called once more after both ScopedEnvs are gone, so later tests get the zone from the
    // restored TZ.
    tzset();
}

// Ids: the same message the same id; two runs (two ports, two machines) never one id.
// Names come from a file the operator keeps: whatever it holds, the JSON stays JSON.
TEST(ListenOutput, NamesAreJsonStringsWhateverTheyHold) {
    for (const auto& [text, json] : std::vector<std::pair<std::string, std::string>>{
             {"Front door", "\"Front door\""},
             {"Kitchen \"PIR\"", "\"Kitchen \\\"PIR\\\"\""},
             {"a\\b", "\"a\\\\b\""},
             {"tab\there", "\"tab\\u0009here\""},
             {"Кухня", "\"Кухня\""},
             {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
         }) {
        EXPECT_EQ(jsonString(text), json) << text;
    }
    // One receiver, one key: prefixes that differ anywhere keep their devices apart.
    EXPECT_EQ(TransmitterOutput::receiverKey("site/7/rx"), "site_2F7_2Frx");
    EXPECT_NE(TransmitterOutput::receiverKey("a_b"), TransmitterOutput::receiverKey("a/b"));
    EXPECT_NE(TransmitterOutput::receiverKey("site/пост"),
              TransmitterOutput::receiverKey("site/узел"));
}

TEST(ListenOutput, IdsCarryTheirRunsTag) {
    // A default Arrival with only its kind set to a test message is enough for jsonLine.
    capture::Arrival arrival;
    arrival.message.kind = receiver::ChunkKind::TestMessage;
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000));
    // Each runTag call gives a new tag of eight lowercase hex digits.
    const std::string first = runTag();
    const std::string second = runTag();
    EXPECT_EQ(first.size(), 8U);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(first, second);
    const auto idIn = [](const std::string& json) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(json))
            .object()
            .value("id")
            .toString()
            .toStdString();
    };
    // The id joins the time in milliseconds since the epoch, the number and the run's tag with
    // '-': 1000 ms and 7 give "1000-7-" followed by the tag.
    EXPECT_EQ(idIn(jsonLine(arrival, when, 7, first)), "1000-7-" + first);
    // The same inputs always give the same id; only a different tag changes it.
    EXPECT_EQ(idIn(jsonLine(arrival, when, 7, first)), idIn(jsonLine(arrival, when, 7, first)));
    EXPECT_NE(idIn(jsonLine(arrival, when, 7, first)), idIn(jsonLine(arrival, when, 7, second)));
}

}  // namespace
}  // namespace nira::listen
