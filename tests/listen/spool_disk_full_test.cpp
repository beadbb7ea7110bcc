// The spool on a disk that refuses writes and then takes them again: a file size limit stands in
// for a full disk, in a child process of its own (the limit is the whole process's).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "spool.hpp"
#include "temp_dir.hpp"

namespace nira::listen {
namespace {

using nira::testing::TempDir;

const std::atomic<bool> kGoOn{false};

// Files written past 1000 bytes are refused while `full`, as on a full disk.
void diskFull(bool full) {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = full ? 1000 : limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Runs `checks` in a child process (the limit is the whole process's); true if they held.
bool inChild(const std::function<bool()>& checks) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        std::_Exit(checks() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A disk that refuses (here a file size limit, as a full disk would) and then takes writes again:
// the records it refused are kept, written before the next one, and read back in order.
TEST(Spool, RecordsTheDiskRefusedAreWrittenWhenItTakesThemAgain) {
    TempDir dir;
    ASSERT_TRUE(inChild([&] {
        Spool spool(dir / "spool", Spool::kMinBytes);
        std::string error;
        int refused = 0;
        bool ok = spool.open(error);
        diskFull(true);
        for (int i = 1; i <= 30; ++i) {
            std::string payload = std::to_string(i);
            payload.resize(60, '.');
            if (!spool.append("event", payload, error)) {
                ++refused;
                ok = ok && error.find("cannot write the spool file") != std::string::npos;
            }
        }
        ok = ok && refused > 10 && spool.unwritten() == static_cast<std::size_t>(refused);
        // The broker takes the first of those kept in memory meanwhile.
        const auto out = spool.take(30);
        spool.delivered(out.at(static_cast<std::size_t>(30 - refused)).number);
        diskFull(false);
        ok = ok && spool.append("event", "31", error) && spool.unwritten() == 0;
        return ok;
    })) << "in the child: see its checks";
    Spool spool(dir / "spool", Spool::kMinBytes);
    std::string error;
    ASSERT_TRUE(spool.open(error)) << error;
    ASSERT_TRUE(spool.recover(kGoOn));
    EXPECT_EQ(spool.damaged(), 0);
    std::vector<std::string> numbers;
    for (const auto& r : spool.take(100)) {
        numbers.push_back(r.payload.substr(0, r.payload.find('.')));
    }
    ASSERT_EQ(numbers.size(), 30U) << "all but the one the broker took";
    EXPECT_TRUE(std::is_sorted(
        numbers.begin(), numbers.end(),
        [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); }));
    EXPECT_EQ(numbers.back(), "31");
}

// What the disk refused is written as soon as it takes it again, asked (at a stop) without a
// message to carry it.
TEST(Spool, WhatTheDiskRefusedIsWrittenWhenAskedOnceItHasRoom) {
    TempDir dir;
    ASSERT_TRUE(inChild([&] {
        Spool spool(dir / "spool", Spool::kMinBytes);
        std::string error;
        bool ok = spool.open(error);
        diskFull(true);
        for (int i = 1; i <= 10; ++i) {
            spool.append("event", std::string(200, static_cast<char>('0' + i % 10)), error);
        }
        ok = ok && spool.unwritten() > 0 && spool.writeHeld() == spool.unwritten();
        diskFull(false);
        ok = ok && spool.writeHeld() == 0 && spool.unwritten() == 0;
        return ok;
    })) << "in the child: see its checks";
    Spool spool(dir / "spool", Spool::kMinBytes);
    std::string error;
    ASSERT_TRUE(spool.open(error)) << error;
    ASSERT_TRUE(spool.recover(kGoOn));
    EXPECT_EQ(spool.damaged(), 0);
    EXPECT_EQ(spool.take(100).size(), 10U);
}

}  // namespace
}  // namespace nira::listen
