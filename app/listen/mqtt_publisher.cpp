/*
 * Publishes to an MQTT broker through libmosquitto on one thread of its own: start() recovers the
 * spool, then run() connects, drives the socket by hand with loop_read, loop_write and loop_misc,
 * and after each acknowledged connect calls pump() every turn to send work. Other threads hand
 * work over in mutex-guarded fields (device_, stats_, retained_, clearing_, now_, partAt_) and
 * then call wake(). The library callbacks run inside those loop calls, so they run on the same
 * thread and touch the connection state without a lock. They match acknowledged message ids to
 * spool records, bursts and clears. Every failure goes through lose(), which drops the client,
 * rewinds the spool and sets the next attempt. stop() asks for the retained "offline" status and a
 * clean disconnect within a time limit.
 */
#include "mqtt_publisher.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "listen_support.hpp"
#include "platform/tls_roots.hpp"

namespace nira::listen {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Messages out and not yet taken by the broker: enough to keep a link busy, few enough that a
// backlog is sent in turns with what the receiver sends meanwhile.
constexpr std::size_t kWindow = 100;
// Cap on the doubling in lose(). After a held connection the waits between attempts run 1, 2, 4,
// 8, 16, 30, 30 s.
constexpr auto kMaxBackoff = std::chrono::seconds(30);
// A connection that held this long was a good one: its loss is tried again at once. One that
// ends sooner keeps the back-off growing (a broker closing it at once, another client taking
// it over), so two that fight for it do so a few times a minute, not twice a second.
constexpr auto kHeldConnection = std::chrono::seconds(60);
// A connection the broker ended this soon is said to be probably taken over, once.
constexpr auto kShortLived = std::chrono::seconds(10);
// Connections ended this soon, in a row, with the broker answering at once each time: one is a
// broker restarting or the network, several are another client taking the id.
constexpr int kTakenOverInARow = 3;
// Longest wait with nothing else due. loop_misc (keep-alive) and the answer and stop checks
// therefore run at least once a second.
constexpr auto kTick = milliseconds(1000);
// Retained topics (configs, states) a turn sends at most.
constexpr std::size_t kBurst = 400;
// A message the broker ended this many connections in a row over, never taking it, is set
// aside: a broker that refuses it (too big for its max_packet_size) would do so for ever, and
// everything behind it would wait.
constexpr int kRefusedLosses = 3;

// Lowers only the first character, so a system or library sentence reads on after a colon:
// "Connection refused" becomes "connection refused". Empty text comes back as it is.
std::string lowered(std::string text) {
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// libmosquitto's library set-up, once per process.
void initLibrary() {
    // A function-local static is initialised once even if several publishers are built on several
    // threads.
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

}  // namespace

// Builds no client and starts no thread. Nothing connects until start().
MqttPublisher::MqttPublisher(MqttSettings settings, Spool& spool,
                             std::function<void(std::string)> tell)
    : settings_(std::move(settings)), spool_(spool), tell_(std::move(tell)) {
    initLibrary();
}

// With a zero limit the loop stops at its first check (now >= stopBy_), without waiting for
// "offline". destroyClient then releases anything left.
MqttPublisher::~MqttPublisher() {
    if (thread_.joinable()) {
        stop(milliseconds(0));
    }
    destroyClient();
}

// Recovery runs on the publisher thread, so the caller does not wait for a large spool. Meanwhile
// publish() only appends to it.
void MqttPublisher::start() {
    thread_ = quietThread([this] {
        recover();
        run();
    });
}

// Reports what recovery found. Nothing is said for a spool that was empty and undamaged.
void MqttPublisher::recover() {
    if (!spool_.recover(stopping_)) {
        return;  // stopped first: the next run reads it
    }
    const long back = spool_.recovered();
    const long damaged = spool_.damaged();
    if (damaged > 0) {
        tell_("the spool held " + std::to_string(damaged) +
              (damaged == 1 ? " damaged stretch" : " damaged stretches") + ", skipped; " +
              messagesWait(static_cast<std::size_t>(back)) +
              " in it, from an earlier run, to be published");
    } else if (back > 0) {
        tell_(messagesWait(static_cast<std::size_t>(back)) +
              " in the spool, from an earlier run, to be published");
    }
}

// The spool always takes the message first, so none is held only in memory. Connected, the
// publisher is woken so pump() takes it. Otherwise it is only counted in spooled_. The result is
// the spool's, with error as the spool filled it.
bool MqttPublisher::publish(std::string_view topic, std::string_view payload, std::string& error) {
    const bool written = spool_.append(topic, payload, error);
    // Written but with an error means the spool set this message aside. That is reported and
    // counted a success.
    if (written && !error.empty()) {
        tell_(error);  // set aside: the disk took it, so nothing waits in memory
        error.clear();
        return true;
    }
    if (connected_.load()) {
        wake();
    } else {
        ++spooled_;
    }
    return written;
}

// Only the latest state is kept. pump() sends it only when it differs from the last one sent on
// this connection, and never sends an empty one.
void MqttPublisher::setDevice(std::string state) {
    {
        std::lock_guard lock(mutex_);
        device_ = std::move(state);
    }
    wake();
}

// Same rule as the device state: latest only, unchanged or empty text not sent.
void MqttPublisher::setStats(std::string json) {
    {
        std::lock_guard lock(mutex_);
        stats_ = std::move(json);
    }
    wake();
}

// Replaces any earlier clearing. Each topic is sent an empty retained message, and done runs once
// on the publisher thread after the broker has acknowledged every one. Example: {"a","b"}: both go
// out; the second acknowledgement empties clearing_ and done runs.
void MqttPublisher::clearConfirmed(std::vector<std::string> topics, std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        clearing_.clear();
        clearNext_.clear();
        for (std::string& topic : topics) {
            clearing_.insert(std::move(topic));
        }
        // An empty list drops done without calling it, since no acknowledgement would ever run it.
        cleared_ = clearing_.empty() ? nullptr : std::move(done);
    }
    // The publisher's own turn sends them (and keeps its burst state, which is its thread's).
    wake();
}

// Keyed by topic: a second payload for a topic still waiting replaces the first, so only the
// newest goes.
void MqttPublisher::retain(std::string topic, std::string payload) {
    {
        std::lock_guard lock(mutex_);
        retained_[std::move(topic)] = std::move(payload);
    }
    // No wake-up of its own: the message that changed a state has woken the publisher, and
    // what is left goes at its next turn, within a second.
}

// Fire-and-forget: not spooled and not retained. Dropped while disconnected, and dropped while
// 1000 are still queued.
void MqttPublisher::sendNow(std::string topic, std::string payload) {
    if (!connected_.load()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // A broker that does not keep up loses these, never the receiver's messages.
        if (now_.size() >= 1000) {
            return;
        }
        now_.emplace_back(std::move(topic), std::move(payload));
    }
    wake();
}

// Keeps the part count and the function that builds each part. The flag makes the next pump()
// start again from part 0, and onConnect and a birth "online" set it again later.
void MqttPublisher::retainAtEachConnection(std::size_t parts,
                                           std::function<Part(std::size_t part)> part) {
    {
        std::lock_guard lock(mutex_);
        partAt_ = std::move(part);
        parts_ = parts;
        connectionRetainedDue_ = true;
    }
    wake();
}

// Without a running thread there is nothing to stop.
void MqttPublisher::stop(milliseconds limit) {
    if (!thread_.joinable()) {
        return;
    }
    // The deadline is written before the flag. run() reads stopBy_ only after it has seen
    // stopping_, through the atomic store and load.
    stopBy_ = Clock::now() + limit;
    stopping_.store(true);
    wake();
    thread_.join();
}

void MqttPublisher::wake() {
    wait_.wake();
}

// Waits on no socket, only for wake() or the limit. This is the same waiter run() uses with the
// client's socket.
void MqttPublisher::waitWake(milliseconds limit) {
    wait_.wait(-1, false, limit);
}

// Picks wording by libmosquitto's result. The errno is the one saved right after the failing call,
// since later calls may change it. TLS failures use the detail onLog caught for this attempt.
std::string MqttPublisher::reasonOf(int result, int savedErrno, const std::string& tlsDetail) {
    switch (result) {
        case MOSQ_ERR_ERRNO:
            // A zero errno gives a generic sentence rather than the text for "no error".
            return savedErrno == 0 ? std::string("the connection failed")
                                   : lowered(systemText(savedErrno));
        case MOSQ_ERR_EAI:
            return "the broker's host name is not known (or no name server answers)";
        case MOSQ_ERR_TLS:
        case MOSQ_ERR_TLS_HANDSHAKE:
            return "TLS: " + (tlsDetail.empty() ? std::string("the handshake failed") : tlsDetail);
        case MOSQ_ERR_CONN_LOST:
            return "the connection was lost";
        case MOSQ_ERR_KEEPALIVE:
            return "the broker stopped answering";
        case MOSQ_ERR_NO_CONN:
            return "the connection was closed";
        case MOSQ_ERR_PROTOCOL:
            return "the broker broke the protocol";
        default:
            return lowered(mosquitto_strerror(result));
    }
}

// Looks only at error-level lines. It keeps the first OpenSSL one per attempt, since connect()
// clears tlsDetail_.
void MqttPublisher::onLog(mosquitto*, void* self, int level, const char* text) {
    auto* me = static_cast<MqttPublisher*>(self);
    if (level != MOSQ_LOG_ERR || text == nullptr) {
        return;
    }
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed": the words
    // after the last colon say it.
    std::string line = text;
    // Only the first OpenSSL error is kept, as later lines tend to be consequences of it.
    if (line.rfind("OpenSSL Error", 0) == 0 && me->tlsDetail_.empty()) {
        const std::size_t colon = line.rfind(':');
        me->tlsDetail_ = colon == std::string::npos ? line : line.substr(colon + 1);
        if (me->tlsDetail_.find("certificate verify failed") != std::string::npos) {
            me->tlsDetail_ +=
                std::string(" (the broker's certificate is not signed by ") +
                (me->settings_.caFile.empty() ? "a CA this system trusts" : "the CA given") +
                ", or is not for its name)";
        }
    }
}

// A desk that starts has lost what it was told: it gets the configs and states again. A retained
// "online" is an old start, not a new one.
void MqttPublisher::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    // Acts only on a live, non-retained "online" on the configured birth topic. The payload length
    // is clamped at zero before the compare.
    auto* me = static_cast<MqttPublisher*>(self);
    if (message == nullptr || message->retain || message->topic == nullptr ||
        me->settings_.birthTopic != message->topic ||
        std::string_view(static_cast<const char*>(message->payload),
                         static_cast<std::size_t>(std::max(message->payloadlen, 0))) != "online") {
        return;
    }
    // Clearing what was sent makes pump() publish device and stats again even if unchanged.
    me->sentDevice_.clear();
    me->sentStats_.clear();
    {
        std::lock_guard lock(me->mutex_);
        me->connectionRetainedDue_ = static_cast<bool>(me->partAt_);
        me->clearNext_.clear();  // what the last connection did not confirm goes again
    }
    if (me->retainedLost_) {
        me->retainedLost_();
    }
}

// Runs inside a loop call once the broker answers the connect.
void MqttPublisher::onConnect(mosquitto*, void* self, int result) {
    auto* me = static_cast<MqttPublisher*>(self);
    // A refusal is only noted here. run() reports it after the loop calls, through lose(…, true).
    if (result != 0) {
        me->refused_ = result;
        return;
    }
    // acked_ is the thread's own flag. connected_ is the atomic one that publish() and sendNow()
    // read from other threads.
    me->acked_ = true;
    me->connected_.store(true);
    me->connectedSince_ = Clock::now();
    me->lastReason_.clear();
    me->sentDevice_.clear();
    me->sentStats_.clear();
    {
        std::lock_guard lock(me->mutex_);
        me->connectionRetainedDue_ = static_cast<bool>(me->partAt_);
    }
    // pump() publishes the retained "online" first, replacing the will's "offline" that an earlier
    // loss may have left.
    me->needOnline_ = true;
    if (!me->settings_.birthTopic.empty()) {
        mosquitto_subscribe(me->client_, nullptr, me->settings_.birthTopic.c_str(), 1);
    }
    if (me->retainedLost_) {
        me->retainedLost_();
    }
    // The first connection names the broker. Later ones say how long the broker was away, from
    // downSince_ set in lose().
    const std::size_t waiting = me->spool_.waiting();
    if (!me->everConnected_) {
        me->tell_("publishing to the broker " + me->settings_.host + ":" +
                  std::to_string(me->settings_.port) + " under " + me->settings_.prefix +
                  (waiting > 0 ? "; " + std::to_string(waiting) +
                                     (waiting == 1 ? " message" : " messages") + " spooled before"
                               : std::string()));
    } else {
        const auto down =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - me->downSince_);
        me->tell_("the broker is reachable again after " + std::to_string(down.count()) +
                  " s; publishing " + std::to_string(waiting) + " spooled messages");
    }
    me->everConnected_ = true;
}

// Sorts an acknowledged id: the final "offline", then a clear, then any burst message, then a
// spooled record. Ids of the online, device and stats messages match none of these and are
// ignored.
void MqttPublisher::onPublish(mosquitto*, void* self, int mid) {
    auto* me = static_cast<MqttPublisher*>(self);
    // run() waits for this before it disconnects.
    if (mid == me->offlineMid_) {
        me->offlineTaken_ = true;
        return;
    }
    // A clear's id is in burstOnItsWay_ too, so after this it also falls through to the burst
    // branch below.
    if (const auto clear = me->clearsOnItsWay_.find(mid); clear != me->clearsOnItsWay_.end()) {
        std::function<void()> done;
        {
            std::lock_guard lock(me->mutex_);
            if (me->clearing_.erase(clear->second) > 0 && me->clearing_.empty()) {
                done = std::move(me->cleared_);
                me->cleared_ = nullptr;
            }
        }
        me->clearsOnItsWay_.erase(clear);
        if (done) {
            done();
        }
    }
    // Retained messages are never spool records, so they stop here.
    if (me->burstOnItsWay_.erase(mid) > 0) {
        if (me->burstOnItsWay_.empty() && !me->burstLeft()) {
            releaseFreedMemory();  // the burst is the broker's: what it took is given back
        }
        return;
    }
    // A spool record: only now is it marked delivered. Its mid keys it in inFlight_.
    const auto found = me->inFlight_.find(mid);
    if (found != me->inFlight_.end()) {
        // The broker took the suspected message, so the count of losses against it starts over.
        if (found->second.number == me->suspect_) {
            me->suspect_ = 0;
            me->suspectLosses_ = 0;
        }
        me->spool_.delivered(found->second.number);
        me->inFlight_.erase(found);
        ++me->published_;
    }
}

// Message ids belong to the destroyed client, so every map keyed by them is emptied too. Spool
// records that were on their way come back through the rewind in lose().
void MqttPublisher::destroyClient() {
    if (client_ != nullptr) {
        mosquitto_destroy(client_);
        client_ = nullptr;
    }
    // Records still in flight are not delivered; they stay in the spool.
    inFlight_.clear();
    burstOnItsWay_.clear();
    clearsOnItsWay_.clear();
    acked_ = false;
    connecting_ = false;
    connected_.store(false);
}

// Blames the oldest unacknowledged record for a lost connection. Three losses in a row with that
// same record oldest set it aside. Example: record 57 oldest at three losses in a row is set
// aside; if the broker takes 57 in between, onPublish resets the count.
void MqttPublisher::suspect(const std::string& reason) {
    if (inFlight_.empty()) {
        suspect_ = 0;
        suspectLosses_ = 0;
        return;
    }
    // Oldest by spool number, not by mid, so the order holds across reconnects.
    const auto oldest = std::min_element(
        inFlight_.begin(), inFlight_.end(),
        [](const auto& a, const auto& b) { return a.second.number < b.second.number; });
    const Sent& sent = oldest->second;
    if (sent.number == suspect_) {
        ++suspectLosses_;
    } else {
        suspect_ = sent.number;
        suspectLosses_ = 1;
        suspectWhat_ =
            settings_.prefix + "/" + sent.topic + ", " + std::to_string(sent.bytes) + " bytes";
    }
    // Also resets the count, so the next record starts from zero.
    if (suspectLosses_ >= kRefusedLosses) {
        setAsideRecord(suspect_,
                       "the broker ended the connection " + std::to_string(suspectLosses_) +
                           " times in a row while it was on its way, never taking it (" + reason +
                           "); a broker's max_packet_size below its size does this");
        suspect_ = 0;
        suspectLosses_ = 0;
    }
}

// Uses suspectWhat_ as its description, so callers set it first (suspect() or pump()).
void MqttPublisher::setAsideRecord(std::uint64_t number, const std::string& why) {
    spool_.setAside(number);
    tell_("a message (" + suspectWhat_ + ") is set aside: " + why + "; it is kept in \"" +
          (spool_.folder() / "set-aside").string() + "\" and the rest go on");
}

// Handles every failure: a refused login, a lost connection or an attempt that failed.
void MqttPublisher::lose(const std::string& reason, bool refused) {
    const bool wasConnected = acked_;
    const bool sending = !inFlight_.empty();
    // A refused login says nothing about a message, and a failed attempt had none on its way.
    if (wasConnected && !refused) {
        suspect(reason);
    }
    // After suspect(), which still needs inFlight_ before it is cleared here.
    destroyClient();
    // Records taken but not acknowledged are taken again on the next connection.
    spool_.rewind();
    const auto now = Clock::now();
    const auto held = now - connectedSince_;
    // Only a connection that was acknowledged and held 60 s resets the back-off. held is
    // meaningless otherwise.
    if (wasConnected && held >= kHeldConnection) {
        backoff_ = std::chrono::seconds(1);
    }
    // Example: back-off 4 s: the next attempt is in 4 s and the following wait is 8 s, never above
    // 30.
    nextAttempt_ = now + backoff_;
    backoff_ = std::min<std::chrono::seconds>(backoff_ * 2, kMaxBackoff);
    // With nothing on its way the broker had no message to object to. An attempt that failed
    // (the broker away) or a connection that held breaks the pattern.
    const bool shortLived = wasConnected && !refused && !sending && held < kShortLived;
    // Any other loss resets the run, so only back-to-back short, idle connections count.
    shortLivedInARow_ = shortLived ? shortLivedInARow_ + 1 : 0;
    if (shortLivedInARow_ >= kTakenOverInARow && !shortLivedTold_) {
        shortLivedTold_ = true;
        tell_("the broker ended the connection " + std::to_string(shortLivedInARow_) +
              " times in a row, within " + std::to_string(kShortLived.count()) +
              " s of making it: another client may be using the same client id (" +
              settings_.clientId + "), such as a copy of this machine's state; this is said once");
    }
    if (wasConnected) {
        downSince_ = now;
    }
    // A lost connection is always reported. Failed attempts are reported only when the reason
    // changes, so a broker away for an hour gives one line.
    if (wasConnected || reason != lastReason_) {
        lastReason_ = reason;
        const std::size_t waiting = spool_.waiting();
        const std::string head = refused        ? "the broker refused the login: "
                                 : wasConnected ? "the broker connection is lost: "
                                                : "the broker is unreachable: ";
        tell_(head + reason + "; " + std::to_string(waiting) +
              (waiting == 1 ? " message" : " messages") + " spooled; trying again, at most every " +
              std::to_string(kMaxBackoff.count()) + " s");
    }
}

// Returns false after lose() has set the next attempt. True means an asynchronous connect is under
// way and run() finishes it.
bool MqttPublisher::connect() {
    tlsDetail_.clear();
    refused_ = 0;
    // Cleared so EINVAL from mosquitto_new can be told from other failures.
    errno = 0;
    client_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (client_ == nullptr) {
        lose(errno == EINVAL ? "the MQTT library refuses the client id \"" + settings_.clientId +
                                   "\" (it takes UTF-8 text without control characters)"
                             : std::string("no memory for the connection"),
             false);
        return false;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client_, &MqttPublisher::onConnect);
    mosquitto_publish_callback_set(client_, &MqttPublisher::onPublish);
    mosquitto_log_callback_set(client_, &MqttPublisher::onLog);
    mosquitto_message_callback_set(client_, &MqttPublisher::onMessage);
    mosquitto_max_inflight_messages_set(client_, static_cast<unsigned>(kWindow));
    const std::string status = settings_.prefix + "/status";
    // Will: retained "offline" on <prefix>/status at QoS 1, published by the broker if the link
    // drops without a disconnect.
    int rc = mosquitto_will_set(client_, status.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.user.empty()) {
        rc = mosquitto_username_pw_set(
            client_, settings_.user.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && settings_.tls) {
        // A given CA file is used at every try.
        if (!settings_.caFile.empty()) {
            roots_ = platform::TlsRoots{settings_.caFile, {}, {}};
        } else if (roots_.file.empty() && roots_.folder.empty()) {
            roots_ = platform::systemTlsRoots(spool_.folder());
        }
        if (!roots_.fault.empty()) {
            lose(roots_.fault, false);
            roots_ = {};  // looked at again at the next try
            return false;
        }
        rc = mosquitto_tls_set(client_, roots_.file.empty() ? nullptr : roots_.file.c_str(),
                               roots_.folder.empty() ? nullptr : roots_.folder.c_str(),
                               settings_.certFile.empty() ? nullptr : settings_.certFile.c_str(),
                               settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str(),
                               nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            lose("the TLS files cannot be used (" + lowered(mosquitto_strerror(rc)) + ")", false);
            return false;
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(reasonOf(rc, platform::socketError(), tlsDetail_), false);
        return false;
    }
    // Cleared so the error saved after the connect call is that call's own.
    platform::clearSocketError();
    rc = mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port,
                                 static_cast<int>(settings_.keepAlive.count()));
    const int savedErrno = platform::socketError();
    if (rc == MOSQ_ERR_CONN_LOST) {
        // The library sends its first packet at once; a connection reset before it was ever
        // made is one refused (Windows tells the refusal to that send as a reset).
        lose(lowered(systemText(ECONNREFUSED)), false);
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING) {
        lose(reasonOf(rc, savedErrno, tlsDetail_), false);
        return false;
    }
    // The start time bounds the wait for the broker's answer in run().
    connectStarted_ = Clock::now();
    connecting_ = true;
    return true;
}

// One turn of sending, in this order: the "online" status, parts due at connection, a share of
// retained topics and clears, sendNow messages, device and stats, then spooled records. Shared
// fields are copied under the mutex and published outside it.
void MqttPublisher::pump() {
    if (needOnline_) {
        needOnline_ = false;
        const std::string topic = settings_.prefix + "/status";
        mosquitto_publish(client_, nullptr, topic.c_str(), 6, "online", 1, true);
    }
    std::string device;
    std::string stats;
    std::vector<std::pair<std::string, std::string>> retained;
    std::vector<std::string> clears;
    std::deque<std::pair<std::string, std::string>> now;
    {
        std::lock_guard lock(mutex_);
        device = device_;
        stats = stats_;
        // A turn's worth, while the broker keeps up: a burst goes out in turns, between which
        // the receiver's messages go, and never piles up in the library's queue.
        const std::size_t room =
            kBurst > burstOnItsWay_.size() ? kBurst - burstOnItsWay_.size() : 0;
        // room counts burst messages not yet acknowledged. Example: 150 on their way gives room
        // 250, so this turn sends at most 125 retained and clears together.
        while (!retained_.empty() && retained.size() < room / 2) {
            auto node = retained_.extract(retained_.begin());
            retained.emplace_back(std::move(node.key()), std::move(node.mapped()));
        }
        // Resumes after the last clear sent, so a large set goes out across turns without
        // resending its head.
        auto clear = clearing_.lower_bound(clearNext_);
        for (; clear != clearing_.end() && retained.size() + clears.size() < room / 2; ++clear) {
            clears.push_back(*clear);
        }
        if (!clears.empty()) {
            // Appending a zero character gives the smallest string greater than the last topic:
            // "a/b" becomes "a/b\0", and lower_bound starts past "a/b".
            clearNext_ = clears.back() + '\0';  // the next topic after it
        }
        // Records whether retained topics or clears remain beyond this turn.
        burstRetained_ = !retained_.empty() || clear != clearing_.end();
        now.swap(now_);
        // Snapshots the generator, so a later retainAtEachConnection does not change a run of
        // parts already going.
        if (connectionRetainedDue_) {
            connectionRetainedDue_ = false;
            connectionPartAt_ = partAt_;
            connectionParts_ = parts_;
            connectionPart_ = 0;
        }
    }
    // Only retained messages count toward the burst. A failed publish is left out and not retried.
    const auto send = [this](const std::string& topic, const std::string& payload, bool retain) {
        int mid = 0;
        if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                              payload.empty() ? nullptr : payload.data(), 1,
                              retain) == MOSQ_ERR_SUCCESS &&
            retain) {
            burstOnItsWay_.insert(mid);
        }
    };
    // Parts are built only while fewer than 200 burst messages are unacknowledged, and each part
    // may yield several messages.
    while (connectionPart_ < connectionParts_ && burstOnItsWay_.size() < kBurst / 2) {
        for (const auto& [topic, payload] : connectionPartAt_(connectionPart_++)) {
            send(topic, payload, true);
        }
    }
    for (const auto& [topic, payload] : retained) {
        send(topic, payload, true);
    }
    for (const std::string& topic : clears) {
        int mid = 0;
        if (mosquitto_publish(client_, &mid, topic.c_str(), 0, nullptr, 1, true) ==
            MOSQ_ERR_SUCCESS) {
            burstOnItsWay_.insert(mid);
            clearsOnItsWay_.emplace(mid, topic);
        }
    }
    for (const auto& [topic, payload] : now) {
        send(topic, payload, false);
    }
    if (!device.empty() && device != sentDevice_) {
        const std::string topic = settings_.prefix + "/device";
        if (mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(device.size()),
                              device.data(), 1, true) == MOSQ_ERR_SUCCESS) {
            sentDevice_ = device;
        }
    }
    if (!stats.empty() && stats != sentStats_) {
        const std::string topic = settings_.prefix + "/stats";
        if (mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(stats.size()),
                              stats.data(), 1, true) == MOSQ_ERR_SUCCESS) {
            sentStats_ = stats;
        }
    }
    // The spool is read only while the window of 100 unacknowledged records has room.
    if (inFlight_.size() >= kWindow) {
        return;
    }
    // The lesser of window room and what the drain rate allows now.
    const std::size_t may = std::min(kWindow - inFlight_.size(), allowance(Clock::now()));
    if (may == 0) {
        return;
    }
    const std::vector<Spool::Record> records = spool_.take(may);
    // Tokens are spent for every record taken, including ones the loop below sets aside.
    tokens_ -= static_cast<double>(records.size());
    for (const Spool::Record& record : records) {
        const std::string topic = settings_.prefix + "/" + record.topic;
        int mid = 0;
        const int rc =
            mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(record.payload.size()),
                              record.payload.data(), 1, false);
        // The library will never send this one, so it is set aside at once rather than retried.
        if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET) {
            suspectWhat_ = topic + ", " + std::to_string(record.payload.size()) + " bytes";
            setAsideRecord(record.number, "the MQTT library refuses to send it (" +
                                              lowered(mosquitto_strerror(rc)) + ")");
            continue;
        }
        // Stops this turn. run() treats failed_ like a loop error and loses the connection.
        if (rc != MOSQ_ERR_SUCCESS) {
            // Handed out but not sent: the next connection sends it again.
            failed_ = rc;
            return;
        }
        // Kept with its topic and size for suspect().
        inFlight_[mid] = Sent{record.number, record.topic, record.payload.size()};
    }
}

// A token bucket at drainRate messages a second, with zero meaning no limit. Example: rate 20, 3
// tokens, 0.5 s since the last call: min(20, 3 + 10) = 13 may go.
std::size_t MqttPublisher::allowance(Clock::time_point now) {
    if (settings_.drainRate == 0) {
        return kWindow;
    }
    const double rate = settings_.drainRate;
    // A second's worth at most: after a quiet spell a burst, never a flood.
    tokens_ =
        std::min(rate, tokens_ + rate * std::chrono::duration<double>(now - tokensAt_).count());
    tokensAt_ = now;
    // A fraction of a token allows nothing; run() sleeps until a whole one is due.
    return tokens_ < 1 ? 0 : static_cast<std::size_t>(tokens_);
}

// Runs until stop: waits for the next attempt, connects, pumps, waits on the socket, then feeds
// the library. The bucket starts full, with one second's worth.
void MqttPublisher::run() {
    nextAttempt_ = Clock::now();
    tokensAt_ = nextAttempt_;
    tokens_ = settings_.drainRate;
    for (;;) {
        const auto now = Clock::now();
        if (stopping_.load()) {
            // Stopping with no acknowledged connection, or past the limit, ends at once; nothing
            // more can be delivered.
            if (client_ == nullptr || !acked_ || now >= stopBy_) {
                break;
            }
            // "offline" is published once, only after the spool is drained and nothing is on its
            // way.
            if (offlineMid_ < 0 && spool_.waiting() == 0 && inFlight_.empty()) {
                const std::string topic = settings_.prefix + "/status";
                mosquitto_publish(client_, &offlineMid_, topic.c_str(), 7, "offline", 1, true);
            }
            // Set in onPublish. Disconnecting before that could leave "online" retained.
            if (offlineTaken_) {
                mosquitto_disconnect(client_);
                mosquitto_loop_write(client_, 1);
                break;
            }
        }
        if (client_ == nullptr) {
            // The wait ends at the next attempt, or earlier at the stop limit. The extra 1 ms
            // wakes just after, not just before.
            if (now < nextAttempt_) {
                const auto until =
                    stopping_.load() ? std::min(nextAttempt_, stopBy_) : nextAttempt_;
                waitWake(std::chrono::duration_cast<milliseconds>(until - now) + milliseconds(1));
                continue;
            }
            // lose() has already set the next attempt, so the loop goes back to waiting.
            if (!connect()) {
                continue;
            }
        }
        if (acked_) {
            pump();
        }
        milliseconds timeout = kTick;
        // Before the broker answers, the wait ends by the answer deadline so the check at the
        // bottom runs on time.
        if (!acked_) {
            timeout = std::min(timeout, std::chrono::duration_cast<milliseconds>(
                                            connectStarted_ + settings_.answerWait - now));
        }
        if (stopping_.load()) {
            timeout = std::min(timeout, std::chrono::duration_cast<milliseconds>(stopBy_ - now));
        }
        if (acked_ && burstLeft() && burstOnItsWay_.size() < kBurst / 2) {
            timeout = std::min(timeout, milliseconds(10));  // the rest at the next turn
        }
        // Example: rate 10 with 0.4 tokens: 1 + 0.6 × 1000 / 10 = 61 ms until a whole token.
        if (acked_ && settings_.drainRate != 0 && tokens_ < 1 && inFlight_.size() < kWindow &&
            spool_.waiting() > inFlight_.size()) {
            // Held back by the drain rate: wake when the next may go.
            timeout = std::min(
                timeout,
                milliseconds(static_cast<long>(1 + (1 - tokens_) * 1000 / settings_.drainRate)));
        }
        const auto ready =
            wait_.wait(mosquitto_socket(client_), mosquitto_want_write(client_), timeout);
        // The first readiness of a connecting socket says whether the connect itself failed.
        if (connecting_ && !acked_ && (ready.readable || ready.writable)) {
            // The system's own reason (refused, unreachable): the library, reading the socket
            // first, may say no more than that it is closed.
            if (const int failure = platform::pendingSocketError(mosquitto_socket(client_));
                failure != 0) {
                lose(lowered(systemText(failure)), false);
                continue;
            }
            // A writable socket has finished connecting; after that, readiness is the library's
            // data.
            connecting_ = !ready.writable;
        }
        int rc = MOSQ_ERR_SUCCESS;
        platform::clearSocketError();
        if (ready.readable) {
            rc = mosquitto_loop_read(client_, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS && ready.writable) {
            rc = mosquitto_loop_write(client_, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop_misc(client_);
        }
        const int savedErrno = platform::socketError();
        // The refusal came from onConnect during the loop calls above.
        if (refused_ != 0) {
            // "Connection Refused: not authorised.": the words after the colon.
            std::string words = mosquitto_connack_string(refused_);
            if (const std::size_t colon = words.find(": "); colon != std::string::npos) {
                words = words.substr(colon + 2);
            }
            if (!words.empty() && words.back() == '.') {
                words.pop_back();
            }
            // For these two codes the text adds a hint about the credentials.
            if (refused_ == 4 || refused_ == 5) {
                words += " (look at the user name and password)";
            }
            lose(words, true);
            continue;
        }
        // A publish failure left by pump() counts only when the loop calls themselves succeeded.
        if (rc == MOSQ_ERR_SUCCESS && failed_ != 0) {
            rc = failed_;
        }
        failed_ = 0;
        if (rc != MOSQ_ERR_SUCCESS) {
            lose(reasonOf(rc, savedErrno, tlsDetail_), false);
            continue;
        }
        // No answer within answerWait ends the attempt, and the back-off applies to the next.
        if (!acked_ && Clock::now() - connectStarted_ >= settings_.answerWait) {
            lose("the broker does not answer (no reply to the connection in " +
                     std::to_string(settings_.answerWait.count()) + " s)",
                 false);
        }
    }
    // After the loop, the client is released and connected_ reads false for other threads.
    destroyClient();
}

}  // namespace nira::listen
