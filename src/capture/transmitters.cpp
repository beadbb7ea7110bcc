/*
 * Keeps a table of transmitters heard in receiver events, one row for each ID with an ID-to-row
 * index, and turns it into a CSV walk test report and text summaries. Each event goes through
 * onEvent: a walk test whose time is up ends first, then the row is found or added, a repeat is
 * told from a new message, and the last heard time moves on. Silences and supervision are measured
 * on passedTime, which subtracts the wall clock's steps found by comparing it with a second clock.
 * applyList, forgetHeard and letGoStrangers remove rows in bulk; each then rebuilds or patches
 * index_ and recounts the counters.
 */
#include "capture/transmitters.hpp"

#include "capture/clean_text.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <utility>

namespace nira::capture {

namespace {

// The local calendar time and its offset from UTC in seconds.
std::tm localParts(TimePoint at, long& offset) {
    const std::time_t t = WallClock::to_time_t(at);
    std::tm parts{};
#ifdef _WIN32
    // On Windows, the offset is found by reading the local parts back as if they were UTC and
    // subtracting the true time: local 14:00 at 12:00 UTC gives +7200. _mkgmtime is given a copy
    // because it may rewrite its argument.
    localtime_s(&parts, &t);
    std::tm copy = parts;
    offset = static_cast<long>(_mkgmtime(&copy) - t);
#else
    localtime_r(&t, &parts);
    // tm_gmtoff is the offset in seconds east of UTC.
    offset = parts.tm_gmtoff;
#endif
    return parts;
}

std::string twoDigits(int value) {
    char text[4];
    // Only the last two digits are written: 2024 % 100 gives "24", and 7 gives "07".
    std::snprintf(text, sizeof text, "%02d", value % 100);
    return text;
}

std::string dateTime(TimePoint at, char between) {
    long offset = 0;
    const std::tm t = localParts(at, offset);
    return std::to_string(t.tm_year + 1900) + "-" + twoDigits(t.tm_mon + 1) + "-" +
           twoDigits(t.tm_mday) + between + twoDigits(t.tm_hour) + ":" + twoDigits(t.tm_min) + ":" +
           twoDigits(t.tm_sec);
}

// A field for the report: guarded when a spreadsheet would run it as a formula, quoted when it
// holds a comma, a quote or a line break.
std::string csvField(const std::string& name, char separator) {
    std::string text = guardedCell(name);
    // Quoting is needed only when the text holds a quote, a line break or the report's own
    // separator.
    if (text.find_first_of(std::string("\"\r\n") + separator) == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    // A quote inside the field is doubled, so a"b becomes "a""b".
    for (const char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

std::string count(std::uint64_t n, const char* one, const char* many) {
    // count(1, "message", "messages") gives "1 message"; 0 and 2 take the plural.
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

TransmitterId transmitterIdOf(const receiver::EventBody& body) {
    // Bytes 1 to 3 of the event body, most significant first: 1A 2B 3C gives 0x1A2B3C.
    return (TransmitterId{body[1]} << 16U) | (TransmitterId{body[2]} << 8U) | body[3];
}

const char* stateText(TransmitterState state) {
    switch (state) {
        case TransmitterState::Heard:
            return "heard";
        case TransmitterState::NotHeard:
            return "not heard";
        case TransmitterState::Missing:
            return "missing";
    }
    return "";
}

std::size_t TransmitterTable::addRow(TransmitterId id) {
    const std::size_t row = rows_.size();
    // The new row goes at the end and the index maps its ID to it. emplace does not overwrite an
    // ID already indexed, so callers ask rowOf first.
    rows_.push_back(Transmitter{});
    rows_.back().id = id;
    index_.emplace(id, row);
    return row;
}

std::optional<std::size_t> TransmitterTable::rowOf(TransmitterId id) const {
    const auto found = index_.find(id);
    if (found == index_.end()) {
        return std::nullopt;
    }
    return found->second;
}

Clocks systemClocks() {
    return {[] { return WallClock::now(); },
            [] {
#ifdef __linux__
                // The monotonic clock stops while the machine sleeps; this one does not, so a
                // night suspended is not taken for the wall clock set forward.
                timespec now{};
                ::clock_gettime(CLOCK_BOOTTIME, &now);
                return std::chrono::nanoseconds(std::chrono::seconds(now.tv_sec) +
                                                std::chrono::nanoseconds(now.tv_nsec));
#else
                return std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch());
#endif
            }};
}

// Compares how far the wall clock moved since the last look with how far the passed clock moved. A
// difference beyond kClockStep either way counts as a step and is added to stepped_ for good and
// to untold_ until it is told. Example: the wall clock is set forward 1 h while 10 s pass, so the
// step is 3610 - 10 = 3600 s, and later times come back 1 h earlier. Each look starts from the one
// before, so small differences are never summed. `wall` is only shifted, never used to find a
// step.
TimePoint TransmitterTable::passedTime(TimePoint wall) const {
    if (clocks_.wall && clocks_.passed) {
        const TimePoint wallNow = clocks_.wall();
        const std::chrono::nanoseconds passedNow = clocks_.passed();
        if (looked_) {
            const auto step = (wallNow - lookedWall_) - (passedNow - lookedPassed_);
            if (step > kClockStep || step < -kClockStep) {
                stepped_ += std::chrono::duration_cast<std::chrono::nanoseconds>(step);
                untold_ += std::chrono::duration_cast<std::chrono::nanoseconds>(step);
            }
        }
        looked_ = true;
        lookedWall_ = wallNow;
        lookedPassed_ = passedNow;
    }
    return wall - std::chrono::duration_cast<TimePoint::duration>(stepped_);
}

std::optional<std::chrono::seconds> TransmitterTable::takeClockStep() {
    // A look taken now, so that a step since the last event is counted before it is told; the
    // argument is not used for that.
    passedTime(TimePoint{});
    if (untold_ == std::chrono::nanoseconds(0)) {
        return std::nullopt;
    }
    // Rounded to whole seconds and then reset, so each step is told once.
    const auto step = std::chrono::round<std::chrono::seconds>(untold_);
    untold_ = std::chrono::nanoseconds(0);
    return step;
}

bool TransmitterTable::neverHeardMissing(TimePoint now) const {
    // A listed row never heard is missing once supervision has lasted longer than the interval,
    // measured on passed time from supervisedFrom_.
    return missingAfter_ && passedTime(now) - supervisedFrom_ > *missingAfter_;
}

TransmitterTable::Heard TransmitterTable::onEvent(const receiver::EventBody& body, TimePoint at) {
    // Ends a test whose time was up before this event, so that the event is not counted in it.
    endWalkIfDue(at);
    const TransmitterId id = transmitterIdOf(body);
    Heard heard;
    if (const auto row = rowOf(id)) {
        heard.row = *row;
    } else {
        heard.row = addRow(id);
        heard.added = true;
    }
    Transmitter& t = rows_[heard.row];
    // A repeat is the same body as the last message, not earlier than it, and within
    // kRepeatWindow; after the wall clock is set back, `at` is earlier and the event counts as
    // new.
    heard.repeat =
        t.heard() && t.last == body && at >= t.lastHeard && at - t.lastHeard <= kRepeatWindow;
    if (heard.repeat) {
        ++t.repeats;
    } else {
        if (!t.heard()) {
            t.firstHeard = at;
            ++(t.listed ? listedHeard_ : othersHeard_);
        }
        ++t.messages;
        t.last = body;
        if (walk_.running()) {
            // The row's first message in this test; walk_.heard counts it only when the row was
            // expected.
            if (t.walkMessages == 0) {
                t.walkHeard = at;
                walk_.heard += t.walkExpected ? 1 : 0;
            }
            ++t.walkMessages;
        }
    }
    // The newest on the time that passed is the last heard, at the wall clock's time then, even
    // when the wall clock was set back since the one before.
    if (const TimePoint passed = passedTime(at); passed >= t.silentSince) {
        t.silentSince = passed;
        t.lastHeard = at;
    }
    return heard;
}

void TransmitterTable::applyList(const std::vector<ListEntry>& entries) {
    // Every row loses its listing first, so an ID missing from the new list is no longer listed;
    // an ID given twice keeps the later name.
    for (Transmitter& t : rows_) {
        t.listed = false;
    }
    for (const ListEntry& entry : entries) {
        const auto row = rowOf(entry.id);
        Transmitter& t = rows_[row ? *row : addRow(entry.id)];
        t.listed = true;
        t.name = entry.name;
    }
    // Rows of an earlier list that were never heard go; the walk test's count follows.
    std::vector<Transmitter> kept;
    kept.reserve(rows_.size());
    for (Transmitter& t : rows_) {
        if (t.listed || t.heard()) {
            kept.push_back(std::move(t));
        }
    }
    rows_ = std::move(kept);
    recount();
    index_.clear();
    // The walk test's counts are rebuilt from the rows that are left, since the rows that were
    // dropped may have counted.
    walk_.expected = 0;
    walk_.heard = 0;
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        index_.emplace(rows_[row].id, row);
        const Transmitter& t = rows_[row];
        walk_.expected += t.walkExpected ? 1 : 0;
        walk_.heard += t.walkExpected && t.walkMessages > 0 ? 1 : 0;
    }
}

// Merges a row from another table or from a record. Counts are summed and the earliest first heard
// is kept: this table's 10:00 and the other's 9:30 give 9:30. The last message follows the later
// lastHeard, and silentSince takes the later of the two.
void TransmitterTable::keepHeard(const Transmitter& had) {
    if (!had.heard()) {
        return;
    }
    const auto row = rowOf(had.id);
    Transmitter& t = rows_[row ? *row : addRow(had.id)];
    if (!t.heard()) {
        ++(t.listed ? listedHeard_ : othersHeard_);
    }
    // When this table had not heard the row, the first heard is taken from `had` alone.
    t.firstHeard = t.heard() ? std::min(t.firstHeard, had.firstHeard) : had.firstHeard;
    t.messages += had.messages;
    t.repeats += had.repeats;
    if (had.lastHeard >= t.lastHeard) {
        t.lastHeard = had.lastHeard;
        t.last = had.last;
    }
    t.silentSince = std::max(t.silentSince, had.silentSince);
}

void TransmitterTable::adoptHeard(const TransmitterTable& earlier) {
    // The earlier table's view of the clocks goes on here, so its rows' silences mean the same.
    clocks_ = earlier.clocks_;
    stepped_ = earlier.stepped_;
    untold_ = earlier.untold_;
    looked_ = earlier.looked_;
    lookedWall_ = earlier.lookedWall_;
    lookedPassed_ = earlier.lookedPassed_;
    for (const Transmitter& had : earlier.rows_) {
        keepHeard(had);
    }
    testMessages_ += earlier.testMessages_;
    // The earlier table's supervision replaces this one's, interval and start alike.
    missingAfter_ = earlier.missingAfter_;
    supervisedSince_ = earlier.supervisedSince_;
    supervisedFrom_ = earlier.supervisedFrom_;
    recount();
}

void TransmitterTable::forgetHeard(TimePoint now) {
    std::vector<Transmitter> kept;
    kept.reserve(rows_.size());
    for (Transmitter& t : rows_) {
        // A stranger goes unless a walk test's report still names it.
        if (t.listed || t.walkExpected || t.walkMessages > 0) {
            Transmitter fresh;
            fresh.id = t.id;
            fresh.name = std::move(t.name);
            fresh.listed = t.listed;
            fresh.walkExpected = t.walkExpected;
            fresh.walkMessages = t.walkMessages;
            fresh.walkHeard = t.walkHeard;
            kept.push_back(std::move(fresh));
        }
    }
    rows_ = std::move(kept);
    index_.clear();
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        index_.emplace(rows_[row].id, row);
    }
    testMessages_ = 0;
    // Supervision restarts now, so no listed row is missing before a full interval has passed.
    supervisedSince_ = now;
    supervisedFrom_ = passedTime(now);
    recount();
}

std::vector<ListEntry> TransmitterTable::listEntries(bool everyRow) const {
    std::vector<ListEntry> entries;
    for (const Transmitter& t : rows_) {
        // With everyRow, unlisted rows are given as well, their names possibly empty.
        if (t.listed || everyRow) {
            entries.push_back({t.id, t.name});
        }
    }
    return entries;
}

void TransmitterTable::setName(std::size_t row, std::string name) {
    // at() throws std::out_of_range for a row that does not exist. A non-empty name lists the row;
    // an empty name does not unlist it.
    Transmitter& t = rows_.at(row);
    t.name = std::move(name);
    t.listed = t.listed || !t.name.empty();
    recount();
}

void TransmitterTable::recount() {
    listed_ = 0;
    listedHeard_ = 0;
    othersHeard_ = 0;
    for (const Transmitter& t : rows_) {
        listed_ += t.listed ? 1 : 0;
        listedHeard_ += t.listed && t.heard() ? 1 : 0;
        othersHeard_ += !t.listed && t.heard() ? 1 : 0;
    }
}

void TransmitterTable::setMissingAfter(std::optional<std::chrono::seconds> interval, TimePoint at) {
    // Supervision starts only when it is turned on. Changing the interval while it is on keeps the
    // start, and turning it off leaves supervisedSince_ as it was.
    if (interval && !missingAfter_) {
        supervisedSince_ = at;
        supervisedFrom_ = passedTime(at);
    }
    missingAfter_ = interval;
}

TransmitterState TransmitterTable::state(const Transmitter& row, TimePoint now) const {
    if (!row.heard()) {
        // The transmitter that never speaks is the one supervision is for.
        return row.listed && neverHeardMissing(now) ? TransmitterState::Missing
                                                    : TransmitterState::NotHeard;
    }
    // A heard row that is silent longer than the interval is missing. An unlisted row counts only
    // when nothing is listed at all.
    if (missingAfter_ && (row.listed || listed_ == 0) &&
        passedTime(now) - row.silentSince > *missingAfter_) {
        return TransmitterState::Missing;
    }
    return TransmitterState::Heard;
}

TransmitterTable::LetGo TransmitterTable::letGoStrangers() {
    LetGo letGo;
    if (!strangersPastBound()) {
        return letGo;
    }
    // Counts on listed_ being current, which every bulk change keeps true by calling recount.
    const std::size_t strangers = rows_.size() - listed_;
    std::vector<std::pair<TimePoint, std::size_t>> eligible;
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        const Transmitter& t = rows_[row];
        // A row is kept when it is listed, expected in a walk test, or heard in a walk test that
        // is still running.
        const bool walkNeeds = t.walkExpected || (walk_.running() && t.walkMessages > 0);
        if (!t.listed && !walkNeeds) {
            eligible.emplace_back(t.lastHeard, row);
        }
    }
    const std::size_t goes = std::min(eligible.size(), strangers - strangersKept_);
    if (goes == 0) {
        return letGo;
    }
    // Moves the `goes` pairs with the earliest lastHeard to the front, ties broken by row, in no
    // order among themselves.
    std::nth_element(eligible.begin(), eligible.begin() + static_cast<std::ptrdiff_t>(goes - 1),
                     eligible.end());
    std::vector<bool> going(rows_.size(), false);
    std::size_t first = rows_.size();
    for (std::size_t i = 0; i < goes; ++i) {
        going[eligible[i].second] = true;
        first = std::min(first, eligible[i].second);
    }
    letGo.ids.reserve(goes);
    letGo.from.reserve(rows_.size() - goes);
    std::size_t to = 0;
    // The rows kept are compacted in their order; from[new row] gives the old row, so callers can
    // follow the moves.
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        if (going[row]) {
            letGo.ids.push_back(rows_[row].id);
            index_.erase(rows_[row].id);
            continue;
        }
        letGo.from.push_back(row);
        if (to != row) {
            rows_[to] = std::move(rows_[row]);
        }
        ++to;
    }
    rows_.resize(to);
    strangersLetGo_ += goes;
    // Only the rows after the first let go moved: the listed, first as a rule, keep their index.
    for (std::size_t row = first; row < rows_.size(); ++row) {
        index_[rows_[row].id] = row;
    }
    recount();
    return letGo;
}

void TransmitterTable::startWalk(TimePoint at, std::optional<std::chrono::seconds> limit,
                                 bool byList) {
    // Only listed rows are expected when the test is by list and something is listed; otherwise
    // every row is expected.
    const bool anyListed = byList && std::any_of(rows_.begin(), rows_.end(),
                                                 [](const Transmitter& t) { return t.listed; });
    walk_ = WalkTest{};
    walk_.started = true;
    walk_.from = at;
    walk_.limit = limit;
    for (Transmitter& t : rows_) {
        t.walkExpected = anyListed ? t.listed : true;
        t.walkMessages = 0;
        t.walkHeard = {};
        walk_.expected += t.walkExpected ? 1 : 0;
    }
    // A test started while not listening opens with a gap at its start.
    if (link_ != Link::Listening) {
        walk_.gaps.push_back({at, {}, link_ == Link::Lost, false});
    }
}

void TransmitterTable::stopWalk(TimePoint at) {
    if (walk_.running()) {
        walk_.end = WalkEnd::Stopped;
        walk_.to = at;
        // A gap still open ends at the stop, marked as not back.
        closeGap(at, false);
    }
}

void TransmitterTable::setLink(Link link, TimePoint at) {
    // A test whose time was up before the change ends first, without this gap.
    endWalkIfDue(at);
    // The link is always recorded; gaps are kept only while a test runs and the link really
    // changes.
    const Link was = std::exchange(link_, link);
    if (!walk_.running() || was == link) {
        return;
    }
    if (link == Link::Listening) {
        closeGap(at, true);
    } else if (walk_.linkDown()) {
        // Lost, then stopped by the operator (or the other way): one gap, lost if ever.
        walk_.gaps.back().lost = walk_.gaps.back().lost || link == Link::Lost;
    } else {
        walk_.gaps.push_back({at, {}, link == Link::Lost, false});
    }
}

void TransmitterTable::closeGap(TimePoint at, bool back) {
    if (walk_.linkDown()) {
        LinkGap& gap = walk_.gaps.back();
        // Clamped so that a gap never ends before it began, as after a wall clock set back.
        gap.to = std::max(at, gap.from);
        gap.back = back;
    }
}

bool TransmitterTable::endWalkIfDue(TimePoint now) {
    if (!walk_.running() || !walk_.limit || now - walk_.from < *walk_.limit) {
        return false;
    }
    walk_.end = WalkEnd::TimeUp;
    // The test ends at its limit, not when this is noticed: started at 10:00 with a 15 min limit
    // and checked at 10:20, it ends at 10:15.
    walk_.to = walk_.from + *walk_.limit;
    closeGap(walk_.to, false);
    return true;
}

std::vector<const Transmitter*> TransmitterTable::walkReportOrder() const {
    std::vector<const Transmitter*> order;
    for (const Transmitter& t : rows_) {
        if (t.walkExpected || t.walkMessages > 0) {
            order.push_back(&t);
        }
    }
    // The expected never heard first, then the heard in the order they were, then the others.
    const auto rank = [](const Transmitter* t) {
        return !t->walkExpected ? 2 : (t->walkMessages == 0 ? 0 : 1);
    };
    std::stable_sort(order.begin(), order.end(), [&](const Transmitter* a, const Transmitter* b) {
        if (rank(a) != rank(b)) {
            return rank(a) < rank(b);
        }
        // Rows expected but never heard keep the rows' order, since stable_sort leaves them equal;
        // the other ranks go by walkHeard, earliest first.
        return rank(a) != 0 && a->walkHeard < b->walkHeard;
    });
    return order;
}

std::string TransmitterTable::walkReportCsv(char separator, bool byteOrderMark,
                                            const std::optional<ReportHeading>& heading) const {
    // A UTF-8 byte order mark when asked for.
    std::string out = byteOrderMark ? "\xEF\xBB\xBF" : "";
    const auto row = [&](std::initializer_list<std::string> fields) {
        // Fields are joined as they are given, so each caller quotes its own text; every row ends
        // in CRLF.
        bool first = true;
        for (const std::string& field : fields) {
            if (!first) {
                out += separator;
            }
            out += field;
            first = false;
        }
        out += "\r\n";
    };
    if (heading) {
        const auto text = [&](const std::string& field) { return csvField(field, separator); };
        row({"Walk test report", text(heading->program)});
        row({"List", heading->list.empty() ? "none" : text(heading->list)});
        row({"Port", text(heading->port)});
        row({"Exported", isoLocalTime(heading->exported)});
        if (walk_.started) {
            row({"Walk test from", isoLocalTime(walk_.from)});
            if (walk_.running()) {
                row({"Walk test to", "still running"});
            } else {
                row({"Walk test to", isoLocalTime(walk_.to),
                     walk_.end == WalkEnd::TimeUp ? "ended at its time limit"
                                                  : "stopped by the operator"});
            }
        }
        for (const LinkGap& gap : walk_.gaps) {
            const char* what = gap.lost ? "Receiver link down" : "Not listening to the receiver";
            // A gap not yet back, in a test still running, has no end to give.
            if (!gap.back && walk_.running()) {
                row({what, isoLocalTime(gap.from), "still down"});
            } else {
                const auto seconds =
                    std::chrono::duration_cast<std::chrono::seconds>(gap.to - gap.from).count();
                row({what, isoLocalTime(gap.from),
                     gap.back ? isoLocalTime(gap.to) : "end of the test",
                     std::to_string(seconds) + " s"});
            }
        }
        // A blank line separates the heading from the table.
        out += "\r\n";
    }
    row({"id", "smart", "name", "walk_test", "walk_first_heard", "walk_messages", "messages",
         "repeats", "first_heard", "last_heard", "st", "dt", "d1", "xxxx", "cs"});
    for (const Transmitter* t : walkReportOrder()) {
        const bool walkHeard = t->walkMessages > 0;
        const auto& b = t->last;
        // The columns st to cs take the last message's bytes 0, 4, 5, 6 and 7 together, and 8;
        // they are empty for a row never heard.
        const auto hex = [&](std::size_t i) { return t->heard() ? receiver::hexByte(b[i]) : ""; };
        const auto time = [&](bool known, TimePoint at) {
            return known ? isoLocalTime(at) : std::string();
        };
        row({idText(t->id), smartLetters(t->id), csvField(t->name, separator),
             !t->walkExpected ? "not expected" : (walkHeard ? "heard" : "not heard"),
             time(walkHeard, t->walkHeard), std::to_string(t->walkMessages),
             std::to_string(t->messages), std::to_string(t->repeats),
             time(t->heard(), t->firstHeard), time(t->heard(), t->lastHeard), hex(0), hex(4),
             hex(5), hex(6) + hex(7), hex(8)});
    }
    return out;
}

std::string TransmitterTable::walkOverview(TimePoint now) const {
    if (!walk_.started) {
        return "No walk test was started.\n";
    }
    // A running test is reported up to `now`; an ended one up to its end.
    const TimePoint to = walk_.running() ? now : walk_.to;
    std::string out =
        "Walk test from " + dateTime(walk_.from, ' ') + " to " +
        (walk_.running() ? "now (" + clockTime(to) + ", still running)" : clockTime(to)) + ", " +
        spanText(std::chrono::duration_cast<std::chrono::seconds>(to - walk_.from));
    if (walk_.end == WalkEnd::TimeUp) {
        out += ", ended at its time limit";
    } else if (walk_.end == WalkEnd::Stopped) {
        out += ", stopped by the operator";
    }
    // Tells that the test ended while a gap was still open.
    if (!walk_.running() && walk_.linkDown()) {
        out += walk_.gaps.back().lost ? " while the receiver link was down"
                                      : " while the receiver was not listened to";
    }
    out += ".\n" + std::to_string(walk_.heard) + " of " + std::to_string(walk_.expected) +
           " expected transmitters heard.\n";
    for (const LinkGap& gap : walk_.gaps) {
        const bool open = !gap.back && walk_.running();
        const auto span = [](TimePoint begin, TimePoint end) {
            return spanText(std::chrono::duration_cast<std::chrono::seconds>(end - begin));
        };
        out += std::string(gap.lost ? "Receiver link down" : "Not listening to the receiver") +
               (open ? " since " + clockTime(gap.from) + " (" + span(gap.from, now) + " so far)"
                     : " from " + clockTime(gap.from) + " to " +
                           (gap.back ? clockTime(gap.to) : "the end of the test") + " (" +
                           span(gap.from, gap.to) + ")") +
               ".\n";
    }
    // The warning appears only when there were gaps and some expected transmitters were not heard.
    if (!walk_.gaps.empty() && walk_.heard < walk_.expected) {
        out += "Transmitters not heard may have sent while the receiver could not be heard.\n";
    }
    return out;
}

std::string TransmitterTable::walkSummary(TimePoint now) const {
    if (!walk_.started) {
        return "No walk test was started.\n";
    }
    std::string out = walkOverview(now);
    const auto line = [](const Transmitter& t) {
        std::string text = "  " + idText(t.id) + "  " + smartLetters(t.id);
        if (!t.name.empty()) {
            text += "  " + t.name;
        }
        if (t.walkMessages > 0) {
            text += "  first at " + clockTime(t.walkHeard) + ", " +
                    count(t.walkMessages, "message", "messages");
        }
        return text + "\n";
    };
    const std::vector<const Transmitter*> order = walkReportOrder();
    const auto section = [&](const char* title, int wanted) {
        std::string lines;
        std::size_t n = 0;
        for (const Transmitter* t : order) {
            // The same ranks as in walkReportOrder: both must change together.
            const int rank = !t->walkExpected ? 2 : (t->walkMessages == 0 ? 0 : 1);
            if (rank == wanted) {
                lines += line(*t);
                ++n;
            }
        }
        if (n > 0) {
            out += std::string(title) + " (" + std::to_string(n) + "):\n" + lines;
        }
    };
    section("Not heard", 0);
    section("Heard", 1);
    section("Also heard, not expected", 2);
    out +=
        "Test messages from the receiver during the test: " + std::to_string(walk_.testMessages) +
        ".\n";
    return out;
}

std::string isoLocalTime(TimePoint at) {
    long offset = 0;
    localParts(at, offset);
    // Example: an offset of -5400 s gives 90 minutes, written "-01:30".
    const char sign = offset < 0 ? '-' : '+';
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    return dateTime(at, 'T') + sign + twoDigits(static_cast<int>(minutes / 60)) + ":" +
           twoDigits(static_cast<int>(minutes % 60));
}

std::string clockTime(TimePoint at) {
    // Drops the first 11 characters ("2024-05-01 "), leaving "HH:MM:SS" for a four-digit year.
    return dateTime(at, ' ').substr(11);
}

std::string spanText(std::chrono::seconds span) {
    // A negative span is shown as 0 s. Over an hour the seconds are dropped: 3725 s gives "1 h 2
    // min", while 125 s gives "2 min 5 s".
    const long long total = span.count() < 0 ? 0 : span.count();
    const long long hours = total / 3600;
    const long long minutes = total % 3600 / 60;
    const long long seconds = total % 60;
    if (hours > 0) {
        return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    }
    if (minutes > 0) {
        return std::to_string(minutes) + " min " + std::to_string(seconds) + " s";
    }
    return std::to_string(seconds) + " s";
}

}  // namespace nira::capture
