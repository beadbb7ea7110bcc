/*
 * Turns what the receiver hears into broker topics: a retained state per transmitter, Home
 * Assistant discovery configs for the receiver and each listed transmitter, and per-message
 * events. TransmitterOutput keeps a table whose first rows are the listed transmitters, in list
 * order, followed by strangers; take() marks rows dirty, and flush() publishes them, sends held
 * events, lets strangers go and writes the kept file. A shared Listed snapshot gives the sink a
 * generator of parts, one for the receiver and one per listed entry; its `own` and `configsAt`
 * atomics are what the output and that generator share. A thread of its own keeps a file naming
 * every discovery topic, clearing those an earlier run left, and posts delisted IDs back to the
 * main thread through clearDelisted().
 */
#include "transmitter_output.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>
#include <unordered_map>

#include "capture/transmitter_store.hpp"
#include "listen_options.hpp"
#include "listen_output.hpp"
#include "listen_support.hpp"
#include "platform/main_thread.hpp"
#include "receiver/text_codec.hpp"

namespace nira::listen {

namespace {

using capture::idText;
using capture::Transmitter;
using capture::TransmitterState;
using Clock = std::chrono::system_clock;

// One JSON member, with name and value both escaped and quoted by jsonString().
std::string field(std::string_view name, std::string_view value) {
    return jsonString(name) + ":" + jsonString(value);
}

// Reads bytes 0 and 4 to 8 of the event body; XXXX joins bytes 6 and 7 into one string, high byte
// first.
std::string lastFields(const receiver::EventBody& b) {
    using receiver::hexByte;
    return "{" + field("ST", hexByte(b[0])) + "," + field("DT", hexByte(b[4])) + "," +
           field("D1", hexByte(b[5])) + "," + field("XXXX", hexByte(b[6]) + hexByte(b[7])) + "," +
           field("CS", hexByte(b[8])) + "}";
}

}  // namespace

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        char32_t point = 0;
        const std::size_t length = codePointAt(text, i, point);
        // A length of 0 marks bytes that do not decode. Noncharacters decode but are replaced as
        // well.
        if (length == 0 || capture::nonCharacter(point)) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // An undecodable byte is passed over one byte at a time, so a broken sequence of three
            // bytes gives three replacement characters. A noncharacter is passed over whole.
            i += length == 0 ? 1 : length;
            continue;
        }
        if (point == '"' || point == '\\') {
            out += '\\';
            out += static_cast<char>(point);
        } else if (point < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(point));
            out += escaped;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

// The list's entries are taken from the table before settings_.list is emptied, so the list is not
// held twice. Supervision of silence is timed from construction. A kept file that fails to load is
// reported only when loadKept gave a reason and a tell callback exists.
TransmitterOutput::TransmitterOutput(Settings settings) : settings_(std::move(settings)) {
    table_.setStrangersKept(settings_.strangersKept);
    table_.followClockSteps(capture::systemClocks());
    table_.applyList(settings_.list);
    listedEntries_ = table_.listEntries();
    settings_.list = {};
    table_.setMissingAfter(settings_.missingAfter, Clock::now());
    if (!settings_.keptIn.empty()) {
        std::string said;
        if (const auto kept = capture::loadKept(settings_.keptIn, said)) {
            capture::restoreKept(table_, *kept);
        } else if (!said.empty() && settings_.tell) {
            settings_.tell(said);
        }
    }
    // Sized only after the kept record is restored, so both vectors match however many rows the
    // table holds by then; every later row change resizes them too.
    missingShown_.assign(table_.rows().size(), false);
    isDirty_.assign(table_.rows().size(), false);
}

std::string TransmitterOutput::receiverKey(const std::string& prefix) {
    return escapedName(prefix);
}

// An empty name both for an ID not in the table and for a row without a name.
std::string TransmitterOutput::nameOf(const receiver::EventBody& body) const {
    const auto row = table_.rowOf(capture::transmitterIdOf(body));
    return row ? table_.rows()[*row].name : std::string();
}

std::size_t TransmitterOutput::heard() const {
    return table_.listedHeard() + table_.othersHeard();
}

// Counts every row, listed or stranger, whose state at `now` is Missing.
std::size_t TransmitterOutput::missing(Clock::time_point now) const {
    return static_cast<std::size_t>(
        std::count_if(table_.rows().begin(), table_.rows().end(), [&](const Transmitter& row) {
            return table_.state(row, now) == TransmitterState::Missing;
        }));
}

std::string TransmitterOutput::stateJson(const Transmitter& row, Clock::time_point now) const {
    return stateJsonOf(row, table_.state(row, now));
}

// Static so that the generator in sendListed() can render a row it makes up for a listed
// transmitter never heard. For a row never heard, both times and "last" are null, which keeps time
// rendering away from an unset time_point.
std::string TransmitterOutput::stateJsonOf(const Transmitter& row, TransmitterState state) {
    const auto time = [&](Clock::time_point at) {
        return row.heard() ? jsonString(isoTime(at)) : std::string("null");
    };
    return "{" + field("id", idText(row.id)) + "," + field("smart", capture::smartLetters(row.id)) +
           "," + field("name", row.name) + ",\"listed\":" + (row.listed ? "true" : "false") + "," +
           field("state", capture::stateText(state)) +
           ",\"messages\":" + std::to_string(row.messages) +
           ",\"repeats\":" + std::to_string(row.repeats) +
           ",\"first_heard\":" + time(row.firstHeard) + ",\"last_heard\":" + time(row.lastHeard) +
           ",\"last\":" + (row.heard() ? lastFields(row.last) : std::string("null")) +
           ",\"missing\":" + (state == TransmitterState::Missing ? "true" : "false") + "}";
}

// Remembers whether Missing was shown, so tick() republishes only when that changes. A row that
// published() rejects has its topics emptied instead of retained.
void TransmitterOutput::publishState(std::size_t row, Clock::time_point now) {
    const Transmitter& t = table_.rows()[row];
    missingShown_[row] = table_.state(t, now) == TransmitterState::Missing;
    // Once the row publishes its own state, the listed generator stops rendering one for it at
    // later connections.
    if (listed_ && row < listed_->entries.size()) {
        listed_->own[row].store(true);
    }
    if (sink_ != nullptr && !published(t)) {
        clearState(t.id);  // one an earlier run (or list) published
    } else if (sink_ != nullptr) {
        const std::string topic = settings_.prefix + "/transmitter/" + idText(t.id);
        sink_->retain(topic, stateJson(t, now));
        // A time of its own for Home Assistant's timestamp sensor: a transmitter never heard
        // has none, so the sensor is unknown, and no null is rendered into a time.
        if (!settings_.discoveryPrefix.empty() && t.heard()) {
            sink_->retain(topic + "/last_heard", isoTime(t.lastHeard));
        }
    }
}

// Test messages only update the table's test count; kinds other than events and tests are ignored.
// Each event updates its row, and a row is queued in dirty_ at most once until flush() publishes
// it.
void TransmitterOutput::take(const capture::Arrival& arrival, Clock::time_point at) {
    if (arrival.message.kind == receiver::ChunkKind::TestMessage) {
        table_.onTest();
        // The kept file is marked for rewriting only when one is configured.
        keptDirty_ = !settings_.keptIn.empty();
        return;
    }
    if (arrival.message.kind != receiver::ChunkKind::EventMessage) {
        return;
    }
    const receiver::EventBody& body = arrival.message.event;
    const auto heard = table_.onEvent(body, at);
    // A new row is appended at the end, so the parallel vectors grow by one entry each to stay the
    // same length as the rows.
    if (heard.added) {
        missingShown_.push_back(false);
        isDirty_.push_back(false);
    }
    // From now on the row's own state is the one retained: the listed topics made at a
    // connection leave it out. Marked before that state is handed over.
    if (listed_ && heard.row < listed_->entries.size()) {
        listed_->own[heard.row].store(true);
    }
    const Transmitter& t = table_.rows()[heard.row];
    // Rows are queued only with a sink attached and when published() accepts them, so flush() has
    // nothing to do for the others.
    if (sink_ != nullptr && !isDirty_[heard.row] && published(t)) {
        isDirty_[heard.row] = true;
        dirty_.push_back(heard.row);
    }
    keptDirty_ = !settings_.keptIn.empty();
    // Events go out only for listed transmitters with discovery on; repeats of a message already
    // heard fire none.
    if (sink_ != nullptr && !settings_.discoveryPrefix.empty() && t.listed && !heard.repeat) {
        std::string event = lastFields(body);
        // Inserted right after the opening brace, so the event reads
        // {"event_type":"message","ST":...}.
        event.insert(1, field("event_type", "message") + ",");
        sendEvent(heard.row, settings_.prefix + "/transmitter/" + idText(t.id) + "/event",
                  std::move(event));
    }
}

namespace {

// What Home Assistant takes to subscribe to a new entity's topics after its config, with room.
constexpr std::chrono::seconds kSubscribed{2};
// An event held longer is dropped (it is in the spool and the state): one fired late misleads.
constexpr std::chrono::seconds kHeldAtMost{10};
// The most events held at once; when full, sendEvent() drops the oldest.
constexpr std::size_t kHeldEvents = 1000;

// Milliseconds of the steady clock, plus one: a clock reading of 0 ms gives 1, so 0 is left free
// to mean that configs were never made.
std::int64_t steadyMs(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() +
           1;  // never 0, which is "not made"
}

// Whether the desk has had its time to subscribe since configs made at `made` (0: not yet).
bool subscribedBy(std::int64_t made, std::chrono::steady_clock::time_point now) {
    // Configs made at 5001 (steadyMs of 5000 ms) count as subscribed once now is 7000 ms, since
    // steadyMs(now - 2 s) is then 5001.
    return made != 0 && made <= steadyMs(now - kSubscribed);
}

}  // namespace

// Only rows of the current Listed snapshot can be held. Without a snapshot (the list still coming)
// or for a stranger, the event goes at once. A configsAt of 0 means configs not made yet, so that
// event is held.
void TransmitterOutput::sendEvent(std::size_t row, std::string topic, std::string payload) {
    const auto now = std::chrono::steady_clock::now();
    // Behind one held, or too soon after its configs: held, so that events never cross.
    const bool hold = listed_ && row < listed_->entries.size() &&
                      (!held_.empty() || !subscribedBy(listed_->configsAt[row].load(), now));
    if (!hold) {
        sink_->sendNow(std::move(topic), std::move(payload));
        return;
    }
    // The queue is full: the oldest is dropped, which keeps later events in order.
    if (held_.size() >= kHeldEvents) {
        held_.pop_front();
    }
    // The entry keeps its own pointer to the snapshot, so configsAt stays readable after listed_
    // is replaced by a new list.
    held_.push_back({listed_, row, now, std::move(topic), std::move(payload)});
}

// In order: one not yet due holds back those after it, so a transmitter's events never cross.
void TransmitterOutput::sendHeldEvents() {
    const auto now = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    // Expired events are counted in `sent` and erased without being sent. With [A expired, B
    // ready, C not yet subscribed, D], A is dropped, B is sent, two are erased, and C and D wait.
    for (; sent < held_.size(); ++sent) {
        HeldEvent& event = held_[sent];
        if (now - event.since > kHeldAtMost) {
            continue;
        }
        if (!subscribedBy(event.listed->configsAt[event.entry].load(), now)) {
            break;
        }
        sink_->sendNow(std::move(event.topic), std::move(event.payload));
    }
    // Only the leading run up to the first event not yet due is erased; a moved-from event after
    // the break is never reached.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(sent));
}

// Dirty rows are published before strangers are let go, because letting go renumbers rows and
// dirty_ holds old row numbers. The kept file is written last, so it reflects the let-go.
void TransmitterOutput::flush(Clock::time_point now) {
    for (const std::size_t row : dirty_) {
        isDirty_[row] = false;
        publishState(row, now);
    }
    dirty_.clear();
    if (!held_.empty()) {
        sendHeldEvents();
    }
    letGoStrangers(now);
    if (keptDirty_) {
        keep();
    }
}

// Retains empty payloads on the state topic and, with discovery on, on last_heard: the same two
// topics publishState() fills.
void TransmitterOutput::clearState(capture::TransmitterId id) {
    const std::string topic = settings_.prefix + "/transmitter/" + idText(id);
    sink_->retain(topic, {});
    if (!settings_.discoveryPrefix.empty()) {
        sink_->retain(topic + "/last_heard", {});
    }
}

// letGo.from gives, for each row of the shrunken table, its old row number; missingShown_ is
// rebuilt through it.
void TransmitterOutput::letGoStrangers(Clock::time_point now) {
    const capture::TransmitterTable::LetGo letGo = table_.letGoStrangers();
    if (!letGo.any()) {
        return;
    }
    std::vector<bool> shown(letGo.from.size());
    for (std::size_t row = 0; row < shown.size(); ++row) {
        // With from = {0, 1, 3}, new row 2 takes old row 3's shown flag.
        shown[row] = missingShown_[letGo.from[row]];
    }
    missingShown_ = std::move(shown);
    // No row can be dirty here: flush() has just published them all, and isDirty_ must match the
    // new row count.
    isDirty_.assign(table_.rows().size(), false);  // flushed just before
    if (sink_ != nullptr) {
        for (const capture::TransmitterId id : letGo.ids) {
            clearState(id);
        }
    }
    keptDirty_ = !settings_.keptIn.empty();
    // Said the first time, then at most once an hour: a neighbour's system may go on for months.
    letGoUntold_ += letGo.ids.size();
    if (settings_.tell && (!letGoToldAt_ || now - *letGoToldAt_ >= std::chrono::hours(1))) {
        settings_.tell(std::to_string(letGoUntold_) +
                       " transmitters not on the list were let go, those heard longest ago (" +
                       std::to_string(table_.strangersKept()) + " are kept, --keep-strangers)" +
                       (sink_ != nullptr ? "; their states are cleared from the broker" : ""));
        letGoUntold_ = 0;
        letGoToldAt_ = now;
    }
}

// Writes the whole table. Only changes are reported: the first failure and the first success after
// failures, never repeated failures.
void TransmitterOutput::keep() {
    // Cleared first: after a failure, the next take() or let-go marks the file again, and that is
    // the retry.
    keptDirty_ = false;
    std::string error;
    const bool kept = capture::writeKept(settings_.keptIn, table_, error);
    // Written and not failed before, or failed again: nothing changed worth saying.
    if (kept == !keepFailed_) {
        return;
    }
    keepFailed_ = !kept;
    if (settings_.tell) {
        settings_.tell(kept ? "the record of transmitters heard \"" + settings_.keptIn.string() +
                                  "\" is written again"
                            : error + "; it is tried again with the next message");
    }
}

// Does nothing unless supervision of silence is set. A wall-clock step is reported once, as
// table_.takeClockStep() hands it over.
void TransmitterOutput::tick(Clock::time_point now) {
    if (!table_.missingAfter()) {
        return;
    }
    if (const auto step = table_.takeClockStep(); step && settings_.tell) {
        const auto span = capture::spanText(*step < std::chrono::seconds(0) ? -*step : *step);
        settings_.tell("the wall clock was set " +
                       std::string(*step < std::chrono::seconds(0) ? "back " : "forward ") + span +
                       ": supervision measures silence by the time that passed; the times "
                       "shown are the wall clock's");
    }
    for (std::size_t row = 0; row < table_.rows().size(); ++row) {
        const Transmitter& t = table_.rows()[row];
        // The never heard go with the listed topics, all at once.
        if (!t.heard() && !ownState(row)) {
            continue;
        }
        const bool missing = table_.state(t, now) == TransmitterState::Missing;
        // Only a flip between missing and not missing republishes, since missingShown_ holds what
        // was last sent.
        if (missing != missingShown_[row]) {
            publishState(row, now);
        }
    }
    const bool neverHeardMissing = table_.neverHeardMissing(now);
    // The never-heard listed rows all flip together; sendListed() replaces the generator, so their
    // states are rendered again.
    if (neverHeardMissing != neverHeardMissingShown_) {
        neverHeardMissingShown_ = neverHeardMissing;
        sendListed();
    }
}

// True without a Listed snapshot, for rows past it (strangers), and for listed rows marked as
// publishing their own state.
bool TransmitterOutput::ownState(std::size_t row) const {
    return !listed_ || row >= listed_->entries.size() || listed_->own[row].load();
}

void TransmitterOutput::republish() {
    publishHeard(Clock::now());
}

// Part 0 gives the receiver's entities and part k gives those of listed[k - 1]: three, or four
// with missingAfter, for a transmitter; four or five for the receiver. With topicsOnly, each topic
// comes with an empty payload, which keepRecord() uses to compare and write topics. Each config
// topic is DISC/COMPONENT/NODE/OBJECT/config, with unique_id NODE_OBJECT.
TopicSink::Part TransmitterOutput::discoveryConfigs(const Settings& settings,
                                                    const std::vector<capture::ListEntry>& listed,
                                                    std::size_t part, bool topicsOnly) {
    const std::string key = receiverKey(settings.prefix);
    const std::string receiverId = "nira7_" + key;
    const std::string& disc = settings.discoveryPrefix;
    const std::string availability =
        "\"availability_topic\":" + jsonString(settings.prefix + "/status") +
        ",\"payload_available\":\"online\","
        "\"payload_not_available\":\"offline\"";
    TopicSink::Part out;
    // One entity: its component, its object's name, what it shows, and its device.
    const auto entity = [&](const std::string& component, const std::string& node,
                            const std::string& object, const std::string& name,
                            const std::string& rest, const std::string& device) {
        std::string topic = disc + "/" + component + "/" + node + "/" + object + "/config";
        if (topicsOnly) {
            out.emplace_back(std::move(topic), std::string());
            return;
        }
        out.emplace_back(std::move(topic),
                         "{" + field("name", name) + "," + field("unique_id", node + "_" + object) +
                             "," + rest + "," + availability + ",\"device\":" + device + "}");
    };
    if (part > 0) {
        // at() throws for a part past the list; the sink asks for parts up to 1 + entries.
        const capture::ListEntry& t = listed.at(part - 1);  // never the neighbours'
        const std::string node = receiverId + "_" + idText(t.id);
        const std::string state =
            "\"state_topic\":" + jsonString(settings.prefix + "/transmitter/" + idText(t.id));
        const std::string device =
            "{\"identifiers\":[" + jsonString(node) + "]," +
            field("name", t.name.empty() ? "Transmitter " + idText(t.id) : t.name) + "," +
            field("model", "Radio transmitter " + idText(t.id)) + "," +
            field("via_device", receiverId) + "," + field("sw_version", NIRA7_VERSION) + "}";
        entity("sensor", node, "last_heard", "Last heard",
               "\"state_topic\":" +
                   jsonString(settings.prefix + "/transmitter/" + idText(t.id) + "/last_heard") +
                   ",\"device_class\":\"timestamp\"",
               device);
        entity("sensor", node, "messages", "Messages",
               state +
                   ",\"value_template\":\"{{ value_json.messages }}\",\"state_class\":"
                   "\"total_increasing\"",
               device);
        // The missing sensor exists only when supervision is on, as tick() publishes missing only
        // then.
        if (settings.missingAfter) {
            entity("binary_sensor", node, "missing", "Missing",
                   state +
                       ",\"value_template\":\"{{ 'ON' if value_json.missing else 'OFF' }}\","
                       "\"device_class\":\"problem\"",
                   device);
        }
        entity("event", node, "message", "Message",
               "\"state_topic\":" +
                   jsonString(settings.prefix + "/transmitter/" + idText(t.id) + "/event") +
                   ",\"event_types\":[\"message\"]",
               device);
        return out;
    }
    const std::string receiverDevice = "{\"identifiers\":[" + jsonString(receiverId) + "]," +
                                       field("name", "Receiver " + settings.prefix) + "," +
                                       field("model", "NIRA-7 receiver on a serial port") + "," +
                                       field("sw_version", NIRA7_VERSION) + "}";
    const std::string stats = jsonString(settings.prefix + "/stats");
    // What the listener says of the port: its link, for the one who services it.
    entity("sensor", receiverId, "device", "Device",
           "\"state_topic\":" + jsonString(settings.prefix + "/device") +
               ",\"device_class\":\"enum\",\"options\":[\"listening\",\"waiting\",\"device "
               "lost\"],\"entity_category\":\"diagnostic\"",
           receiverDevice);
    entity(
        "sensor", receiverId, "events", "Events",
        "\"state_topic\":" + stats +
            ",\"value_template\":\"{{ value_json.event }}\",\"state_class\":\"total_increasing\"",
        receiverDevice);
    // The site's own transmitters heard, and apart from them the strangers (a neighbour's).
    entity("sensor", receiverId, "transmitters_heard", "Transmitters heard",
           "\"state_topic\":" + stats +
               ",\"value_template\":\"{{ value_json.transmitters_listed_heard }}\","
               "\"state_class\":\"measurement\"",
           receiverDevice);
    entity("sensor", receiverId, "strangers_heard", "Strangers heard",
           "\"state_topic\":" + stats +
               ",\"value_template\":\"{{ value_json.transmitters_strangers_heard }}\","
               "\"state_class\":\"measurement\",\"entity_category\":\"diagnostic\"",
           receiverDevice);
    if (settings.missingAfter) {
        entity("sensor", receiverId, "transmitters_missing", "Transmitters missing",
               "\"state_topic\":" + stats +
                   ",\"value_template\":\"{{ value_json.transmitters_missing }}\","
                   "\"state_class\":\"measurement\"",
               receiverDevice);
    }
    return out;
}

// Rows heard are republished at once; the listed topics wait while a list is still coming, since
// applyList() publishes them when it arrives.
void TransmitterOutput::attach(TopicSink& sink) {
    sink_ = &sink;
    publishHeard(Clock::now());
    if (!settings_.listComing) {
        publishListed();
    }
}

// flush() runs first so pending rows are published by their old row numbers before the table is
// replaced. fresh takes the heard data of the old table; the strangers limit carries over.
void TransmitterOutput::applyList(capture::TransmitterTable fresh,
                                  std::vector<capture::ListEntry> listed) {
    const auto now = Clock::now();
    flush(now);  // what waits goes by the rows' old places
    fresh.setStrangersKept(table_.strangersKept());
    fresh.adoptHeard(table_);
    table_ = std::move(fresh);
    // The listed rows are the table's first, one an ID, in the list's order.
    listedEntries_ =
        listed.size() == table_.listedCount() ? std::move(listed) : table_.listEntries();
    missingShown_.assign(table_.rows().size(), false);
    isDirty_.assign(table_.rows().size(), false);
    // Every row was flushed above, so nothing is pending against the new numbering.
    dirty_.clear();
    settings_.listComing = false;
    if (sink_ == nullptr) {
        return;
    }
    publishHeard(now);
    publishListed();
}

// Builds a fresh table from the list alone; the overload takes over heard data and publishing.
void TransmitterOutput::applyList(const std::vector<capture::ListEntry>& list) {
    capture::TransmitterTable fresh;
    fresh.applyList(list);
    applyList(std::move(fresh), list);
}

// The rows with a state of their own: every one heard, or made missing while this run
// listened (a listed one never heard goes with the listed topics made at each connection).
void TransmitterOutput::publishHeard(Clock::time_point now) {
    // Without a Listed snapshot, only rows heard are published. With one, strangers and listed
    // rows marked own are published too.
    for (std::size_t row = 0; row < table_.rows().size(); ++row) {
        if (table_.rows()[row].heard() || (listed_ && ownState(row))) {
            publishState(row, now);
        }
    }
}

// Moves listedEntries_ into a new snapshot that the sink's generator shares.
void TransmitterOutput::publishListed() {
    if (sink_ == nullptr) {
        return;
    }
    auto listed = std::make_shared<Listed>();
    listed->settings.missingAfter = settings_.missingAfter;
    listed->settings.prefix = settings_.prefix;
    listed->settings.discoveryPrefix = settings_.discoveryPrefix;
    listed->since = table_.supervisedSince();
    listed->entries = std::move(listedEntries_);
    listedEntries_ = {};
    // Both arrays are value-initialised: own is set just below, and configsAt starts at 0, meaning
    // "not made", so events wait until configs have gone out.
    listed->own = std::make_unique<std::atomic<bool>[]>(listed->entries.size());
    listed->configsAt = std::make_unique<std::atomic<std::int64_t>[]>(listed->entries.size());
    for (std::size_t row = 0; row < listed->entries.size(); ++row) {
        listed->own[row].store(table_.rows()[row].heard());
    }
    listed_ = listed;
    // Records the current never-heard state, so tick() sends again only on a change.
    neverHeardMissingShown_ = table_.neverHeardMissing(Clock::now());
    sendListed();
    discover();
}

// Hands the sink 1 + N parts. The lambda holds the snapshot by shared_ptr, so the snapshot
// outlives a later list for as long as the sink keeps the generator. It reads only the snapshot's
// fixed fields, its atomics and static functions.
void TransmitterOutput::sendListed() {
    if (sink_ == nullptr || !listed_) {
        return;
    }
    const std::shared_ptr<Listed> listed = listed_;
    sink_->retainAtEachConnection(1 + listed->entries.size(), [listed](std::size_t part) {
        TopicSink::Part out;
        // A listed row that publishes its own state gets no made-up state here, only its configs.
        if (part > 0 && !listed->own[part - 1].load()) {
            const capture::ListEntry& entry = listed->entries[part - 1];
            Transmitter never;
            never.id = entry.id;
            never.name = entry.name;
            never.listed = true;
            const auto& after = listed->settings.missingAfter;
            // A listed transmitter never heard is Missing once more than missingAfter has passed
            // since supervision began, and NotHeard before.
            out.emplace_back(listed->settings.prefix + "/transmitter/" + idText(entry.id),
                             stateJsonOf(never, after && Clock::now() - listed->since > *after
                                                    ? TransmitterState::Missing
                                                    : TransmitterState::NotHeard));
        }
        if (!listed->settings.discoveryPrefix.empty()) {
            if (part > 0) {
                // Stamped as the configs are generated, so events for this transmitter wait
                // kSubscribed from this moment.
                listed->configsAt[part - 1].store(steadyMs(std::chrono::steady_clock::now()));
            }
            for (auto& config : discoveryConfigs(listed->settings, listed->entries, part)) {
                out.push_back(std::move(config));
            }
        }
        return out;
    });
}

// The record thread is stopped and joined before members it was handed (the sink) can go.
TransmitterOutput::~TransmitterOutput() {
    endRecord();
}

// keepRecord() checks the flag between lines and parts, so the join waits for at most one step.
void TransmitterOutput::endRecord() {
    if (recordThread_.joinable()) {
        recordStop_->store(true);
        recordThread_.join();
    }
}

// Without a record file, no topics are tracked and only memory is released. Otherwise a record
// thread already running is stopped before a new one starts on the latest snapshot.
void TransmitterOutput::discover() {
    if (settings_.discoveryPrefix.empty() || sink_ == nullptr || !listed_) {
        return;
    }
    if (settings_.recordOf.empty()) {
        releaseFreedMemory();
        return;
    }
    // A million listed make a record of hundreds of megabytes: it is kept on a thread of its own,
    // beside the receiver.
    endRecord();
    recordStop_ = std::make_shared<std::atomic<bool>>(false);
    // Holds self_ weakly: a clearing posted after this output is gone finds nothing and does
    // nothing. The work runs on the main thread, which owns table_ and sink_.
    const auto found = [self = std::weak_ptr<TransmitterOutput*>(self_)] {
        platform::MainThreadQueue::instance().post([self] {
            if (const auto alive = self.lock()) {
                (*alive)->clearDelisted();
            }
        });
    };
    // The thread gets its own shared copies of the snapshot, stop flag and delisted set; the sink
    // is a plain pointer, which the destructor's join keeps valid.
    recordThread_ = quietThread([snapshot = listed_, stop = recordStop_, sink = sink_,
                                 record = settings_.recordOf, delisted = delisted_, found] {
        keepRecord(*snapshot, *stop, *sink, record, *delisted, found);
        releaseFreedMemory();
    });
}

// Takes the IDs under the lock and works outside it. A delisted transmitter now heard keeps its
// state, as it is a stranger row.
void TransmitterOutput::clearDelisted() {
    std::vector<capture::TransmitterId> ids;
    {
        const std::lock_guard<std::mutex> hold(delisted_->lock);
        ids.swap(delisted_->ids);
    }
    for (const capture::TransmitterId id : ids) {
        const auto row = table_.rowOf(id);
        if (sink_ != nullptr && (!row || !table_.rows()[*row].heard())) {
            clearState(id);
        }
    }
}

// Reads the old record and sorts its topics into current and stale, hands the stale transmitter
// IDs to the main thread, and writes a new record of every topic the snapshot makes. Stale config
// topics are cleared, and the record is rewritten without them once the sink confirms the
// clearing.
void TransmitterOutput::keepRecord(const Listed& snapshot, const std::atomic<bool>& stop,
                                   TopicSink& sink, const std::filesystem::path& record,
                                   Delisted& delisted, const std::function<void()>& found) {
    const std::size_t parts = 1 + snapshot.entries.size();
    // What an earlier run discovered and the list no longer has is cleared. A topic of the
    // record is current when the configs of its node (the receiver, or a listed transmitter)
    // still have it: a million listed are never all held as topics.
    std::unordered_map<capture::TransmitterId, std::size_t> partOf;
    // Maps each listed ID to its part number, index + 1, matching discoveryConfigs().
    partOf.reserve(snapshot.entries.size());
    for (std::size_t i = 0; i < snapshot.entries.size(); ++i) {
        partOf.emplace(snapshot.entries[i].id, i + 1);
    }
    const std::string receiverNode = "nira7_" + receiverKey(snapshot.settings.prefix);
    std::set<capture::TransmitterId> gone;  // transmitters of the record no longer listed
    const auto current = [&](const std::string& topic) {
        // DISCOVERY/COMPONENT/NODE/OBJECT/config, the discovery prefix possibly with levels.
        const auto objectEnd = topic.rfind('/');
        const auto nodeEnd = objectEnd == std::string::npos || objectEnd == 0
                                 ? std::string::npos
                                 : topic.rfind('/', objectEnd - 1);
        const auto nodeStart = nodeEnd == std::string::npos || nodeEnd == 0
                                   ? std::string::npos
                                   : topic.rfind('/', nodeEnd - 1);
        if (nodeStart == std::string::npos) {
            return false;
        }
        const std::string node = topic.substr(nodeStart + 1, nodeEnd - nodeStart - 1);
        std::size_t part = 0;
        if (node != receiverNode) {
            // A transmitter node is the receiver's node, an underscore and six characters for the
            // ID; any other length or start is not ours to judge and counts as stale.
            if (node.size() != receiverNode.size() + 7 ||
                node.compare(0, receiverNode.size(), receiverNode) != 0) {
                return false;
            }
            const auto id = capture::parseTransmitterId(node.substr(receiverNode.size() + 1));
            const auto listed = id ? partOf.find(*id) : partOf.end();
            if (listed == partOf.end()) {
                // A node with a valid ID no longer listed names a delisted transmitter whose state
                // the main thread may clear.
                if (id) {
                    gone.insert(*id);
                }
                return false;
            }
            part = listed->second;
        }
        // Current only when the node's configs today still make this exact topic; a missing sensor
        // from a run with supervision on is stale once supervision is off.
        for (const auto& [made, unused] :
             discoveryConfigs(snapshot.settings, snapshot.entries, part, true)) {
            if (made == topic) {
                return true;
            }
        }
        return false;
    };
    // What is cleared stays in the record until the broker has taken the clearing: a run that
    // ends before (the broker away) leaves it for the next to clear.
    std::vector<std::string> stale;
    {
        std::ifstream before(record);
        // Stops reading when stop is set; empty lines are skipped.
        for (std::string topic; !stop.load() && std::getline(before, topic);) {
            if (!topic.empty() && !current(topic)) {
                stale.push_back(topic);
            }
        }
    }
    if (!gone.empty() && !stop.load()) {
        {
            const std::lock_guard<std::mutex> hold(delisted.lock);
            delisted.ids.insert(delisted.ids.end(), gone.begin(), gone.end());
        }
        // Posts clearDelisted() to the main thread, which owns the table and the sink.
        found();
    }
    // The new record through a file of its own: a disk that refuses it (or an end that comes
    // first) leaves the old one, whose topics a later run still clears. `withStale`: the
    // topics being cleared too.
    const auto write = [&](const std::filesystem::path& file, bool withStale) {
        const std::filesystem::path fresh = file.string() + ".new";
        bool written = false;
        {
            std::ofstream out(fresh, std::ios::trunc);
            for (std::size_t part = 0; part < parts && out && !stop.load(); ++part) {
                for (const auto& [topic, unused] :
                     discoveryConfigs(snapshot.settings, snapshot.entries, part, true)) {
                    out << topic << "\n";
                }
            }
            for (std::size_t i = 0; withStale && i < stale.size() && out; ++i) {
                out << stale[i] << "\n";
            }
            out.flush();
            written = static_cast<bool>(out) && !stop.load();
        }
        std::error_code ignored;
        if (written) {
            std::filesystem::rename(fresh, file, ignored);
        } else {
            std::filesystem::remove(fresh, ignored);
        }
        return written && !ignored;
    };
    // A record without them waits beside, named for this run's clearing alone, and takes the
    // record's place once the broker confirms (a later clearing's file is another).
    static std::atomic<unsigned> clearings{0};
    const std::filesystem::path afterClearing =
        record.string() + ".cleared-" + std::to_string(++clearings);
    std::error_code ignored;
    // Stepped with an error code: a folder that fails to list must not end the thread.
    for (std::filesystem::directory_iterator item(record.parent_path(), ignored), end;
         !ignored && item != end; item.increment(ignored)) {
        if (item->path().filename().string().rfind(record.filename().string() + ".cleared-", 0) ==
            0) {
            std::error_code kept;
            std::filesystem::remove(item->path(), kept);
        }
    }
    // The record could not be written, nothing is stale, or a stop came: any earlier confirmation
    // is replaced by an empty one, and stale topics are cleared without waiting, so a later run
    // clears them again.
    if (!write(record, true) || stale.empty() || stop.load()) {
        sink.clearConfirmed({}, nullptr);
        for (const std::string& topic : stale) {
            sink.retain(topic, {});  // cleared all the same; the record still names them
        }
        return;
    }
    // The record still names the stale topics; without the file lacking them, the clearing has no
    // follow-up rename and a later run clears them again.
    if (!write(afterClearing, false)) {
        sink.clearConfirmed(std::move(stale), nullptr);
        return;
    }
    // Once the sink confirms the clearing, the record without the stale topics takes the record's
    // place; a failed rename leaves the fuller record.
    sink.clearConfirmed(std::move(stale), [afterClearing, record] {
        std::error_code failed;
        std::filesystem::rename(afterClearing, record, failed);
    });
}

}  // namespace nira::listen
