#pragma once
// Which transmitters the receiver has heard: one row per ID, what each sent last, and the walk
// test an installer proves a site with. No Qt: the window shows it, the listener can keep it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/transmitter_list.hpp"
#include "receiver/message.hpp"

namespace nira::capture {

using WallClock = std::chrono::system_clock;
using TimePoint = WallClock::time_point;

// The two clocks a table follows the wall clock's steps by, read together: the wall clock's time,
// and the time that passed since some fixed moment (a suspended machine's sleep included).
struct Clocks {
    std::function<TimePoint()> wall;
    std::function<std::chrono::nanoseconds()> passed;
};
Clocks systemClocks();
// A wall clock that moves this much more or less than the time that passed was set.
inline constexpr std::chrono::seconds kClockStep{2};

// A transmitter sends each frame several times: the same nine bytes again within this long of
// the last are a repeat, not a new message.
inline constexpr std::chrono::seconds kRepeatWindow{2};

// Transmitters not on the list kept at most: a neighbour's system, or noise read as IDs, must
// not grow the table (and what is kept and published of it) without bound.
inline constexpr std::size_t kStrangersKept = 1000;

TransmitterId transmitterIdOf(const receiver::EventBody& body);

enum class TransmitterState {
    Heard,
    NotHeard,  // on the list, never heard
    // Heard, but not for longer than the supervision interval; or listed, and never heard in
    // that long since supervision began. With a list, only the listed are supervised: a
    // neighbour's transmitter falling silent is none of the site's business.
    Missing,
};
const char* stateText(TransmitterState state);  // "heard", "not heard", "missing"

struct Transmitter {
    TransmitterId id = 0;
    std::string name;
    bool listed = false;  // on the site's list (loaded, or named here)
    std::uint64_t messages = 0;
    std::uint64_t repeats = 0;
    TimePoint firstHeard{};
    TimePoint lastHeard{};  // a repeat too: it was heard
    // When it was last heard, on the time that passed (the wall clock's steps taken out):
    // what supervision measures silence from.
    TimePoint silentSince{};
    receiver::EventBody last{};
    // The walk test running or last run.
    bool walkExpected = false;
    std::uint64_t walkMessages = 0;
    TimePoint walkHeard{};

    bool heard() const { return messages > 0; }
};

enum class WalkEnd { Running, Stopped, TimeUp };

// Whether the receiver can be heard: listened to, not listened to (the operator stopped, or
// never started), or its link lost (the device gone, or a failure).
enum class Link { Listening, NotListening, Lost };

// A time during a walk test when the receiver could not be heard: a transmitter not heard may
// have sent meanwhile, and the report must not blame it.
struct LinkGap {
    TimePoint from{};
    TimePoint to{};     // when it came back, or the test ended; while neither, unset
    bool lost = false;  // the link was lost (else the port was not listened to)
    bool back = false;  // it came back before the test ended
};

struct WalkTest {
    bool started = false;  // one was ever started
    WalkEnd end = WalkEnd::Running;
    TimePoint from{};
    TimePoint to{};  // when it ended
    std::optional<std::chrono::seconds> limit;
    std::size_t expected = 0;
    std::size_t heard = 0;           // of the expected
    std::uint64_t testMessages = 0;  // the receiver's, while it ran
    std::vector<LinkGap> gaps;

    bool running() const { return started && end == WalkEnd::Running; }
    // The receiver cannot be heard now (while running), or could not when it ended.
    bool linkDown() const { return !gaps.empty() && !gaps.back().back; }
};

class TransmitterTable {
  public:
    struct Heard {
        std::size_t row = 0;
        bool added = false;   // a new row at the end
        bool repeat = false;  // counted as a repeat, not a message
    };
    // Rows are never reordered: a row's index stays until the list is applied again.
    Heard onEvent(const receiver::EventBody& body, TimePoint at);
    void onTest() {
        ++testMessages_;
        walk_.testMessages += walk_.running() ? 1 : 0;
    }
    std::uint64_t testMessages() const { return testMessages_; }

    const std::vector<Transmitter>& rows() const { return rows_; }
    // Kept as messages come: the window shows them with each one.
    std::size_t listedCount() const { return listed_; }
    std::size_t listedHeard() const { return listedHeard_; }
    std::size_t othersHeard() const { return othersHeard_; }
    std::optional<std::size_t> rowOf(TransmitterId id) const;

    // The site's list: its IDs are listed (rows added for those not heard yet), with its names.
    // Rows no longer listed keep their counts; those never heard and unnamed go.
    void applyList(const std::vector<ListEntry>& entries);
    // What an earlier table of the same capture heard (before this one's list was read) goes on
    // here: its heard rows' counts and last fields, added as unlisted where this one lacks them.
    void adoptHeard(const TransmitterTable& earlier);
    // One transmitter heard by an earlier table of the same capture (or an earlier run): its
    // counts add to this one's, its last message is the later of the two.
    void keepHeard(const Transmitter& had);
    void addTestMessages(std::uint64_t count) { testMessages_ += count; }
    // The operator's reset: counts, first and last heard, the last fields and the test messages
    // start again (and supervision, from `now`); names, the list and a walk test's marks stay.
    void forgetHeard(TimePoint now);
    // Supervision that began in an earlier run goes on from then.
    void setSupervisedSince(TimePoint at) {
        supervisedSince_ = at;
        supervisedFrom_ = at - stepped_;
    }
    // From now on the wall clock is watched: set back or forward, it changes no silence
    // supervision measures (times shown stay the wall clock's). Without it, the times the
    // table is given are taken as they are.
    void followClockSteps(Clocks clocks) { clocks_ = std::move(clocks); }
    // How far the wall clock was set (forward positive) since the last call; nullopt if not.
    std::optional<std::chrono::seconds> takeClockStep();
    // What a save of the list writes: the listed rows, in order, with their names; every row
    // (`everyRow`) where no list is in use, as every transmitter in the table is then expected.
    std::vector<ListEntry> listEntries(bool everyRow = false) const;
    // A name given here puts the transmitter on the list.
    void setName(std::size_t row, std::string name);

    // Off (nullopt) by default. Supervision begins `at` when it is turned on: a listed
    // transmitter never heard is missing once the interval has passed since then.
    void setMissingAfter(std::optional<std::chrono::seconds> interval, TimePoint at);
    std::optional<std::chrono::seconds> missingAfter() const { return missingAfter_; }
    TimePoint supervisedSince() const { return supervisedSince_; }
    // Whether the listed never heard are missing by `now`.
    bool neverHeardMissing(TimePoint now) const;
    TransmitterState state(const Transmitter& row, TimePoint now) const;

    // Strangers are rows not on the list (every row, without one).
    void setStrangersKept(std::size_t kept) { strangersKept_ = kept; }
    std::size_t strangersKept() const { return strangersKept_; }
    struct LetGo {
        std::vector<TransmitterId> ids;
        std::vector<std::size_t> from;  // by row: the row it was before
        bool any() const { return !ids.empty(); }
    };
    // Past the bound (and a tenth more, so that a stranger a second does not cost a pass over
    // the table each time), the strangers heard longest ago are let go, down to the bound; the
    // rows left keep their order. A walk test's expected rows, and while it runs those it has
    // heard, stay.
    LetGo letGoStrangers();
    std::uint64_t strangersLetGo() const { return strangersLetGo_; }  // since the table was made
    // Whether letGoStrangers would let any go.
    bool strangersPastBound() const {
        return rows_.size() - listed_ >
               strangersKept_ + std::max<std::size_t>(1, strangersKept_ / 10);
    }

    // The expected are the listed rows when the site's list is in use (`byList`, and a row is
    // listed), else every row: a name given in place without a list changes nothing about it.
    // A second test starts afresh; the table's totals go on.
    void startWalk(TimePoint at, std::optional<std::chrono::seconds> limit, bool byList = true);
    void stopWalk(TimePoint at);
    // Ends a test whose time is up; true when it just ended.
    bool endWalkIfDue(TimePoint now);
    const WalkTest& walk() const { return walk_; }
    // The receiver's link as it changes: a walk test records each time it is down.
    void setLink(Link link, TimePoint at);
    Link link() const { return link_; }

    // The report: one CSV row per expected transmitter (the unheard first) and per one heard
    // during the test though not expected, times in ISO 8601; and a plain-text summary.
    // Fields apart by `separator` (the list's, so a spreadsheet that opened it opens this), with
    // UTF-8's byte order mark when the list had one.
    // With a heading, the report begins with what it is of (the program, the list, the port,
    // when it was exported, the test's times and the link's gaps), a blank line, then the rows.
    struct ReportHeading {
        std::string program;  // its name and version
        std::string list;     // the list's file, or empty
        std::string port;
        TimePoint exported{};
    };
    std::string walkReportCsv(char separator = ',', bool byteOrderMark = false,
                              const std::optional<ReportHeading>& heading = std::nullopt) const;
    std::string walkSummary(TimePoint now) const;
    // The summary's first lines: the test's times, how many were heard, the link's gaps.
    std::string walkOverview(TimePoint now) const;
    // The report's rows: the expected never heard first, then the heard in the order they were,
    // then those heard though not expected.
    std::vector<const Transmitter*> walkReportOrder() const;

  private:
    std::vector<Transmitter> rows_;
    std::unordered_map<TransmitterId, std::size_t> index_;
    std::uint64_t testMessages_ = 0;
    std::size_t listed_ = 0;
    std::size_t listedHeard_ = 0;
    std::size_t othersHeard_ = 0;
    std::optional<std::chrono::seconds> missingAfter_;
    TimePoint supervisedSince_{};
    TimePoint supervisedFrom_{};  // the same, on the time that passed
    Clocks clocks_;               // empty: not followed
    // The wall clock's steps, summed: a wall time less this is on the time that passed.
    mutable std::chrono::nanoseconds stepped_{0};
    mutable std::chrono::nanoseconds untold_{0};
    // The clocks when last looked at (none yet while `looked_` is false). Plain fields: GCC 12
    // takes an optional's storage here for uninitialized under the sanitizers.
    mutable bool looked_ = false;
    mutable TimePoint lookedWall_{};
    mutable std::chrono::nanoseconds lookedPassed_{0};
    // `wall` on the time that passed; the clocks are looked at first.
    TimePoint passedTime(TimePoint wall) const;
    std::size_t strangersKept_ = kStrangersKept;
    std::uint64_t strangersLetGo_ = 0;
    WalkTest walk_;
    Link link_ = Link::Listening;
    void closeGap(TimePoint at, bool back);
    std::size_t addRow(TransmitterId id);
    void recount();
};

// Local time: "2026-12-11T14:30:05+01:00", and "14:30:05".
std::string isoLocalTime(TimePoint at);
std::string clockTime(TimePoint at);
// "11 min 5 s", "2 h 3 min", "40 s".
std::string spanText(std::chrono::seconds span);

}  // namespace nira::capture
