#pragma once
// The listener's view of the site's transmitters: the table the window keeps, fed by each
// message, with the site's list for names; and what the desk sees of it over MQTT: a retained
// state object per transmitter, and opt-in Home Assistant discovery for the listed ones.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "capture/receiver_handler.hpp"
#include "capture/transmitters.hpp"

namespace nira::listen {

// Where the transmitters' topics go: a broker's publisher, or nothing.
class TopicSink {
  public:
    virtual ~TopicSink() = default;
    // Retained; only the latest per topic is sent (empty: the topic is cleared). Any thread.
    virtual void retain(std::string topic, std::string payload) = 0;
    // Once, not retained, and only while the broker is there (what fires on the desk must not
    // fire again, late, after an outage).
    virtual void sendNow(std::string topic, std::string payload) = 0;
    // Sent at every connection (a restarted broker gets them again), `parts` of them, each
    // made when it is due (`part` is called on the sink's own thread, so it reads only what
    // does not change): thousands of configs are never all in memory at once.
    using Part = std::vector<std::pair<std::string, std::string>>;
    virtual void retainAtEachConnection(std::size_t parts,
                                        std::function<Part(std::size_t part)> part) = 0;
    // Clears these retained topics, at each connection again until the broker has taken every
    // one; then `done` is called, once, on the sink's thread. Replaces the clearing asked for
    // before (its `done` is never called).
    virtual void clearConfirmed(std::vector<std::string> topics, std::function<void()> done) = 0;
};

// A JSON string with its quotes; bytes that are no UTF-8 (surrogates among them) and
// non-characters become U+FFFD.
std::string jsonString(std::string_view text);

class TransmitterOutput {
  public:
    struct Settings {
        std::vector<capture::ListEntry> list;  // the site's list, empty without one
        std::optional<std::chrono::seconds> missingAfter;
        std::string prefix;              // the topics' prefix; empty: no publishing
        std::string discoveryPrefix;     // empty: no discovery
        std::filesystem::path recordOf;  // where the discovered topics are kept between runs
        // The site's list is still being read: discovery (and the clearing of what an earlier
        // run discovered) waits for it.
        bool listComing = false;
        // Where what was heard is kept between runs; empty: not kept.
        std::filesystem::path keptIn;
        // A sentence for the operator (the record cannot be read or written).
        std::function<void(const std::string&)> tell;
        // Transmitters not on the list kept at most, and whether their states are published.
        std::size_t strangersKept = capture::kStrangersKept;
        bool strangerStates = true;
    };
    explicit TransmitterOutput(Settings settings);
    ~TransmitterOutput();
    TransmitterOutput(const TransmitterOutput&) = delete;
    TransmitterOutput& operator=(const TransmitterOutput&) = delete;

    // The name the list gives this event's transmitter, or empty.
    std::string nameOf(const receiver::EventBody& body) const;
    // A message, after it was recorded and answered.
    void take(const capture::Arrival& arrival, std::chrono::system_clock::time_point at);
    // States changed by messages wait here to go out together, at most once a second: a burst
    // of messages costs one state a transmitter, not one a message.
    bool statesWaiting() const {
        return !dirty_.empty() || keptDirty_ || table_.strangersPastBound() || !held_.empty();
    }
    void flush(std::chrono::system_clock::time_point now);
    // The clock moved on: states that turn missing are published.
    void tick(std::chrono::system_clock::time_point now);
    // The desk may have lost what was retained (a new connection, a broker or a Home Assistant
    // restarted): every state of its own goes again.
    void republish();
    // Publishing starts: the listed transmitters' states, the discovery configs (and the
    // clearing of those no longer listed) go to `sink`.
    void attach(TopicSink& sink);
    // The site's list, read after the receiver was answered: names and supervision from now on,
    // and discovery once published. `fresh` is a table made of `listed` alone, built beside the
    // receiver; what this one heard meanwhile goes on in it.
    void applyList(capture::TransmitterTable fresh, std::vector<capture::ListEntry> listed);
    void applyList(const std::vector<capture::ListEntry>& list);

    std::size_t heard() const;
    std::size_t listedHeard() const { return table_.listedHeard(); }
    std::size_t strangersHeard() const { return table_.othersHeard(); }
    std::size_t expected() const { return table_.listedCount(); }
    std::size_t missing(std::chrono::system_clock::time_point now) const;

    // The receiver's key in identifiers and discovery topics: the prefix, one to one, in the
    // letters, digits and "_" they allow.
    static std::string receiverKey(const std::string& prefix);

  private:
    std::string stateJson(const capture::Transmitter& row,
                          std::chrono::system_clock::time_point now) const;
    static std::string stateJsonOf(const capture::Transmitter& row,
                                   capture::TransmitterState state);
    void publishHeard(std::chrono::system_clock::time_point now);
    void publishListed();
    void publishState(std::size_t row, std::chrono::system_clock::time_point now);
    // The configs of the receiver (part 0) or of a listed transmitter (part i: the i-th):
    // made anew at each connection from a snapshot of the list, as a few configs a
    // transmitter kept would cost kilobytes each.
    static TopicSink::Part discoveryConfigs(const Settings& settings,
                                            const std::vector<capture::ListEntry>& listed,
                                            std::size_t part, bool topicsOnly = false);
    void discover();
    void endRecord();
    bool published(const capture::Transmitter& row) const {
        return row.listed || settings_.strangerStates;
    }
    void letGoStrangers(std::chrono::system_clock::time_point now);
    void clearState(capture::TransmitterId id);
    std::uint64_t letGoUntold_ = 0;
    std::optional<std::chrono::system_clock::time_point> letGoToldAt_;

    // What the sink's thread makes the listed transmitters' topics from at each connection: their
    // IDs and names (row i of the table is entry i) and which have a state of their own by now.
    struct Listed {
        Settings settings;         // without the list
        capture::TimePoint since;  // supervision began
        std::vector<capture::ListEntry> entries;
        std::unique_ptr<std::atomic<bool>[]> own;  // its state is the row's, published apart
        // When its configs were last made (steady milliseconds, 0: not yet at this connection).
        std::unique_ptr<std::atomic<std::int64_t>[]> configsAt;
    };
    // An event of a transmitter whose configs the desk got moments ago: Home Assistant
    // subscribes to its event topic about a second after, and an event sent before is lost.
    struct HeldEvent {
        std::shared_ptr<Listed> listed;
        std::size_t entry = 0;
        std::chrono::steady_clock::time_point since;
        std::string topic;
        std::string payload;
    };
    std::deque<HeldEvent> held_;
    void sendEvent(std::size_t row, std::string topic, std::string payload);
    void sendHeldEvents();
    bool ownState(std::size_t row) const;
    void sendListed();
    bool neverHeardMissingShown_ = false;

    Settings settings_;
    capture::TransmitterTable table_;
    std::vector<capture::ListEntry> listedEntries_;  // until published
    std::shared_ptr<Listed> listed_;
    // Transmitters an earlier run discovered that the list no longer has: found by the record's
    // thread, their states cleared on the main thread (one heard keeps its state, unlisted).
    struct Delisted {
        std::mutex lock;
        std::vector<capture::TransmitterId> ids;
    };
    std::shared_ptr<Delisted> delisted_ = std::make_shared<Delisted>();
    std::shared_ptr<TransmitterOutput*> self_ = std::make_shared<TransmitterOutput*>(this);
    void clearDelisted();
    static void keepRecord(const Listed& snapshot, const std::atomic<bool>& stop, TopicSink& sink,
                           const std::filesystem::path& record, Delisted& delisted,
                           const std::function<void()>& found);
    std::shared_ptr<std::atomic<bool>> recordStop_;
    std::thread recordThread_;  // keeps the record of what is discovered
    void keep();
    bool keptDirty_ = false;
    bool keepFailed_ = false;
    std::vector<bool> missingShown_;  // by row: the state last published said missing
    std::vector<bool> isDirty_;       // by row: in dirty_
    std::vector<std::size_t> dirty_;
    TopicSink* sink_ = nullptr;
};

}  // namespace nira::listen
