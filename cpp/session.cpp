// SPDX-License-Identifier: Apache-2.0
// vrl::Session: building the record and the core's session, the reports by key
// and through the relay's notifier, metadata updates by difference, ad breaks
// as the core's ordered steps, and the close.
#include "vrl/session.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "cpp/client_state.h"
#include "cpp/content.h"
#include "vrl/client.h"
#include "vrl/dictionary.h"
#include "vrl/events.h"

namespace vrl {

namespace {

std::error_code errc(Errc e) noexcept {
    return make_error_code(e);
}

// The methods that end here are noexcept, so an exception that left them would call
// std::terminate. They catch std::bad_alloc, or see a dictionary fail, and return this code
// instead.
std::error_code outOfMemory() noexcept {
    return std::make_error_code(std::errc::not_enough_memory);
}

// A core result: 0 done; 1 means the core no longer knows the key (the layer
// checked everything else before the call).
std::error_code fromCore(int result) noexcept {
    // The ad break methods combine the results of several core calls with |= before they come
    // here, so any nonzero value, not just 1, becomes unknown_session.
    return result == 0 ? std::error_code() : errc(Errc::unknown_session);
}

bool isPlayerState(PlayerState state) noexcept {
    // The core decides which states exist: a value it has no text for counts as invalid, so no
    // second list has to be kept in step here.
    return vrl_player_state_text(static_cast<int32_t>(state)) != nullptr;
}

// Any value other than VRL_AD_SERVER_SIDE reads as "Client Side". adStart refuses other types
// before one can reach this point.
const char* adTypeText(int32_t adType) noexcept {
    return adType == VRL_AD_SERVER_SIDE ? "Server Side" : "Client Side";
}

// vrl_session_send_event with {"adType": ...}; the core takes the dictionary.
int sendPodEvent(uint32_t key, const char* name, int32_t adType) noexcept {
    // If no dictionary can be made, the event still goes out, with null in place of the
    // attributes. Nothing is destroyed here because the core owns the dictionary once it is passed
    // on.
    vrlDictionary* attributes = vrl_dict_create();
    if (attributes != nullptr) {
        vrl_dict_put_string(attributes, "adType", adTypeText(adType));
    }
    return vrl_session_send_event(key, name, attributes);
}

}  // namespace

namespace detail {

// Returns the registered record, or null with ec set. On success ec is left untouched, so a caller
// has to pass it in cleared. A null contentKey opens a content session; otherwise it points to the
// key of the content session that the ad belongs to.
std::unique_ptr<SessionRecord> openRecord(ClientState& client, const uint32_t* contentKey,
                                          const ContentInfo& info, const SessionOptions& options,
                                          std::error_code& ec) noexcept {
    std::unique_ptr<SessionRecord> record;
    PlayerRelay* relay = nullptr;
    // Tells the catch block how far the setup got: client.add may itself run out of memory, and
    // then there is no entry to remove.
    bool added = false;
    try {
        record = std::make_unique<SessionRecord>();
        record->ad = contentKey != nullptr;
        // The record owns the metadata because the core goes on borrowing it while the session is
        // open. The plain copy in last is what update later compares new values with.
        record->creator = metadataOf(info);
        record->last = info;
        relay = client.takeRelay();
        client.add(record.get());
        added = true;
    } catch (const std::bad_alloc&) {
        if (added) {
            client.remove(record.get());
        }
        client.giveBack(relay);
        ec = outOfMemory();
        return nullptr;
    }
    // The player is set before the create call, so the relay already has it when the core first
    // receives the relay.
    relay->setPlayer(options.player);
    const int suppress = options.suppressPlayerErrors ? 1 : 0;
    const uint32_t key =
        contentKey != nullptr
            ? vrl_adsession_create(*contentKey, record->creator.get(), relay, suppress)
            : vrl_session_create(record->creator.get(), relay, suppress);
    if (key == 0) {
        // The core keeps neither the record nor the relay of a session it refused.
        client.remove(record.get());
        client.giveBack(relay);
        ec = errc(Errc::session_not_created);
        return nullptr;
    }
    // Both fields are filled in only after the core has accepted the session. The failure paths
    // above therefore work with the local relay pointer, not with record->relay.
    record->key = key;
    record->relay = relay;
    // Zero or less counts as not given, and the relay then keeps the rate it has.
    if (info.encodedFrameRate > 0) {
        relay->setEncodedFrameRate(info.encodedFrameRate);
    }
    return record;
}

}  // namespace detail

Session::Session() noexcept = default;

Session::Session(std::shared_ptr<detail::ClientState> client,
                 std::unique_ptr<detail::SessionRecord> record) noexcept
    : client_(std::move(client)), record_(std::move(record)) {}

// After an explicit close, or after a move, record_ is null and this call returns at once with an
// ignored empty_object.
Session::~Session() {
    close();
}

Session::Session(Session&& other) noexcept = default;

// The session held so far is closed first. Assigning over record_ directly would free the record,
// with its metadata, while the core's session still used it. The self-check keeps an assignment to
// itself from closing the session.
Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        close();
        client_ = std::move(other.client_);
        record_ = std::move(other.record_);
    }
    return *this;
}

// 0 stands for no session, which is unambiguous because openRecord treats a key of 0 from the core
// as a refusal.
uint32_t Session::key() const noexcept {
    return record_ != nullptr ? record_->key : 0;
}

bool Session::isAdSession() const noexcept {
    return record_ != nullptr && record_->ad;
}

// The common precondition of the methods below. The record is tested first because client_ is null
// in an empty Session, so reading alive before that test would dereference null.
std::error_code Session::usable() const noexcept {
    if (record_ == nullptr) {
        return errc(Errc::empty_object);
    }
    if (!client_->alive.load()) {
        return errc(Errc::not_initialised);
    }
    return {};
}

std::error_code Session::close() noexcept {
    if (record_ == nullptr) {
        return errc(Errc::empty_object);
    }
    // Both members are moved out before anything else, so the Session is empty whatever the
    // outcome and a second close returns empty_object. The record itself is freed when this local
    // goes out of scope.
    const std::unique_ptr<detail::SessionRecord> record = std::move(record_);
    const std::shared_ptr<detail::ClientState> client = std::move(client_);
    if (!client->alive.load()) {
        // The Client's cleanup ended the session and released what the core borrowed.
        return errc(Errc::not_initialised);
    }
    // Declared after record, so the lock is released before the record, which contains the mutex,
    // is destroyed.
    std::lock_guard<std::mutex> hold(record->control);
    // The core has to let go of the session first: the relay and the metadata it borrows are given
    // back or freed in the steps below. A failure here does not stop those steps; it is only
    // reported at the end.
    const int result = vrl_session_cleanup(record->key);
    client->remove(record.get());
    // Waits for getter calls still running, so the player may go once this returns.
    client->giveBack(std::exchange(record->relay, nullptr));
    record->creator.reset();
    return fromCore(result);
}

Session Session::openAdSession(const ContentInfo& info, const SessionOptions& options,
                               std::error_code& ec) noexcept {
    ec = usable();
    // An ad session cannot be the parent of another ad session. Because usable has just assigned
    // ec, an old error in the caller's variable does not survive a successful call.
    if (!ec && record_->ad) {
        ec = errc(Errc::not_content_session);
    }
    if (ec) {
        return Session();
    }
    std::unique_ptr<detail::SessionRecord> record =
        detail::openRecord(*client_, &record_->key, info, options, ec);
    if (record == nullptr) {
        return Session();
    }
    // The new Session shares the client state, so that state stays alive as long as either of the
    // two Sessions holds it.
    return Session(client_, std::move(record));
}

Session Session::openAdSession(const ContentInfo& info, std::error_code& ec) noexcept {
    return openAdSession(info, SessionOptions(), ec);
}

Session Session::openAdSession(const ContentInfo& info, const SessionOptions& options) {
    std::error_code ec;
    Session session = openAdSession(info, options, ec);
    if (ec) {
        // By this point session is empty, so unwinding has nothing to close in the core.
        throw std::system_error(ec);
    }
    return session;
}

// ---- Player ------------------------------------------------------------------------

std::error_code Session::attachPlayer(Velmora::IVelmoraStreamerProxy& player) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    detail::SessionRecord& r = *record_;
    // Guards adBreak and detached together with the core calls that depend on them, so attaching
    // cannot interleave with the start or end of an ad break.
    std::lock_guard<std::mutex> hold(r.control);
    r.relay->setPlayer(&player);
    // Cleared before the early return below, because adEnd resumes monitoring only when detached
    // is false.
    r.detached = false;
    if (r.adBreak == VRL_AD_CLIENT_SIDE) {
        return {};  // monitoring starts again with the end of the ad break
    }
    // Starts monitoring when it was stopped; a running monitor keeps its relay.
    return fromCore(vrl_monitor_attach(r.key, r.relay));
}

std::error_code Session::detachPlayer() noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    detail::SessionRecord& r = *record_;
    std::lock_guard<std::mutex> hold(r.control);
    int result = 0;
    // In a client-side break adStart has already suspended the monitor, so only the player is
    // taken away. In a server-side break monitoring is still running and has to be suspended here.
    if (r.adBreak != VRL_AD_CLIENT_SIDE) {
        result = vrl_monitor_suspend(r.key);
    }
    // Comes after the suspend, so the core stops monitoring while the relay still has its player.
    // It runs even if the suspend failed, so the relay lets go of the player in either case.
    r.relay->setPlayer(nullptr);
    r.detached = true;
    return fromCore(result);
}

std::error_code Session::setPlayerState(PlayerState state) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    if (!isPlayerState(state)) {
        return errc(Errc::invalid_argument);
    }
    // The relay has a notifier only while the core monitors the player, so a suspended monitor
    // shows up here as not_monitored.
    Velmora::IMonitorNotifier* notifier = record_->relay->notifier();
    if (notifier == nullptr) {
        return errc(Errc::not_monitored);
    }
    notifier->setPlayerState(static_cast<int32_t>(state));
    return {};
}

namespace {

// The CDN (cdn set) or the resource through the notifier as stream info.
std::error_code streamText(detail::PlayerRelay& relay, std::string_view text, bool cdn) noexcept {
    if (text.empty()) {
        return errc(Errc::invalid_argument);
    }
    try {
        // A string_view need not end in a NUL, but the notifier takes C strings, hence the copy.
        const std::string copy(text);
        Velmora::IMonitorNotifier* notifier = relay.notifier();
        if (notifier == nullptr) {
            return errc(Errc::not_monitored);
        }
        // One of the two texts is null in each call: setCdn("edge-a") becomes setStreamInfo(0,
        // "edge-a", nullptr), and setResource fills the third argument instead.
        notifier->setStreamInfo(0, cdn ? copy.c_str() : nullptr, cdn ? nullptr : copy.c_str());
        return {};
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

// A count the core takes only while the player is monitored: bitrates and dropped
// frames. Below `least` is refused as an invalid argument.
std::error_code monitoredCount(const detail::SessionRecord& record, int32_t value, int32_t least,
                               int (*report)(uint32_t, int32_t)) noexcept {
    // The limit differs by caller: a bitrate of 0 passes with least 0, while 0 dropped frames are
    // refused with least 1.
    if (value < least) {
        return errc(Errc::invalid_argument);
    }
    if (record.relay->notifier() == nullptr) {
        return errc(Errc::not_monitored);
    }
    return fromCore(report(record.key, value));
}

}  // namespace

std::error_code Session::setCdn(std::string_view cdnName) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    return streamText(*record_->relay, cdnName, true);
}

std::error_code Session::setResource(std::string_view resource) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    return streamText(*record_->relay, resource, false);
}

// ---- Reports -----------------------------------------------------------------------------

std::error_code Session::setBitrate(int32_t kbps) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    return monitoredCount(*record_, kbps, 0, vrl_session_set_bitrate);
}

std::error_code Session::setAverageBitrate(int32_t kbps) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    return monitoredCount(*record_, kbps, 0, vrl_session_set_avg_bitrate);
}

std::error_code Session::seekStart(int32_t positionMs) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    // -1 is the lowest value passed on to the core; -2 is refused. Unlike the bitrates, a seek is
    // reported without asking for a notifier.
    if (positionMs < -1) {
        return errc(Errc::invalid_argument);
    }
    return fromCore(vrl_session_report_seek(record_->key, VRL_SEEK_START, positionMs));
}

std::error_code Session::seekEnd(int32_t positionMs) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    if (positionMs < -1) {
        return errc(Errc::invalid_argument);
    }
    return fromCore(vrl_session_report_seek(record_->key, VRL_SEEK_END, positionMs));
}

std::error_code Session::addDroppedFrames(int32_t count) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    return monitoredCount(*record_, count, 1, vrl_session_add_dropped_frames);
}

std::error_code Session::setLanguage(Language kind, std::string_view language) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    const auto code = static_cast<int32_t>(kind);
    // The range test relies on the language kinds being consecutive values from VRL_LANGUAGE_AUDIO
    // to VRL_LANGUAGE_CAPTION.
    if (language.empty() || code < VRL_LANGUAGE_AUDIO || code > VRL_LANGUAGE_CAPTION) {
        return errc(Errc::invalid_argument);
    }
    if (record_->relay->notifier() == nullptr) {
        return errc(Errc::not_monitored);
    }
    try {
        const std::string text(language);
        // No reference is taken: valid while the session is open, which it is until
        // this Session closes it.
        vrlSession* session = vrl_session_find(record_->key);
        if (session == nullptr) {
            return errc(Errc::unknown_session);
        }
        vrl_session_report_language(session, code, text.c_str());
        return {};
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

std::error_code Session::reportError(std::string_view message, Severity severity) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    try {
        const std::string text(message);
        // Any severity other than fatal is sent as 0. An empty message is accepted, unlike an
        // empty event name.
        return fromCore(vrl_session_report_error(record_->key, text.c_str(),
                                                 severity == Severity::fatal ? 1 : 0));
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

std::error_code Session::sendEvent(std::string_view name,
                                   const std::map<std::string, std::string>& attributes) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    if (name.empty()) {
        return errc(Errc::invalid_argument);
    }
    try {
        // Copied before the dictionary exists, so a std::bad_alloc from this line cannot leak one.
        const std::string text(name);
        vrlDictionary* dict = vrl_dict_create();
        if (dict == nullptr) {
            return outOfMemory();
        }
        for (const auto& [key, value] : attributes) {
            if (vrl_dict_put_string(dict, key.c_str(), value.c_str()) != 1) {
                // The dictionary still belongs to this method until the send call, so giving up
                // halfway has to destroy it.
                vrl_dict_destroy(dict);
                return outOfMemory();
            }
        }
        // The core takes the attributes over in every case.
        return fromCore(vrl_session_send_event(record_->key, text.c_str(), dict));
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

// ---- Metadata -------------------------------------------------------------------------------

std::error_code Session::update(const ContentInfo& info) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    detail::SessionRecord& r = *record_;
    std::lock_guard<std::mutex> hold(r.control);
    try {
        // Only differences are sent: if info equals what was last given, changes has no metadata
        // and the core is not called for it.
        const ContentInfo changes = detail::changesOf(r.last, info);
        if (detail::hasMetadata(changes)) {
            const std::unique_ptr<vrlMetadata> md = detail::metadataOf(changes);
            if (vrl_session_update_metadata(r.key, md.get()) != 0) {
                return errc(Errc::unknown_session);
            }
        }
        // The frame rate goes to the relay, not into the core's metadata update, so it is handled
        // even when no metadata changed.
        if (changes.encodedFrameRate > 0) {
            r.relay->setEncodedFrameRate(changes.encodedFrameRate);
        }
        // Recorded only after the core has accepted the update. After an unknown_session return,
        // last is unchanged and the same values count as differences again.
        detail::apply(r.last, changes);
        return {};
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

std::error_code Session::setDuration(int32_t seconds) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    if (seconds < 1) {
        return errc(Errc::invalid_argument);
    }
    detail::SessionRecord& r = *record_;
    std::lock_guard<std::mutex> hold(r.control);
    try {
        // Not compared with what the session was given: the player may have
        // changed the length since, and the core tells a change itself.
        vrlMetadata md;
        md.duration = seconds;
        if (vrl_session_update_metadata(r.key, &md) != 0) {
            return errc(Errc::unknown_session);
        }
        // Keeps the record in step, so that a later update compares its duration with this value
        // and not with an older one.
        r.last.durationSeconds = seconds;
        return {};
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
}

// ---- Ad breaks --------------------------------------------------------------------------------

std::error_code Session::adStart(AdType type) noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    detail::SessionRecord& r = *record_;
    if (r.ad) {
        return errc(Errc::not_content_session);
    }
    const auto adType = static_cast<int32_t>(type);
    if (adType != VRL_AD_CLIENT_SIDE && adType != VRL_AD_SERVER_SIDE) {
        return errc(Errc::invalid_argument);
    }
    std::lock_guard<std::mutex> hold(r.control);
    // -1 means that no break is running; otherwise adBreak holds the type of the current one.
    // Breaks do not nest.
    if (r.adBreak != -1) {
        return errc(Errc::ad_break_running);
    }
    int result = 0;
    // Only a client-side break takes the monitor off the content player. In a server-side break it
    // goes on running, and just the ad type and the pod event are sent.
    if (adType == VRL_AD_CLIENT_SIDE) {
        result |= vrl_monitor_suspend(r.key);
        result |= vrl_monitor_start_ad(r.key);
    }
    // Every step runs even if an earlier one failed, and |= keeps the failure: 1 | 0 | 0 | 0 is 1.
    // The break then does not count as started, so adEnd would answer no_ad_break.
    result |= vrl_session_set_ad_type(r.key, adType);
    result |= sendPodEvent(r.key, "Velmora.PodStart", adType);
    if (result == 0) {
        r.adBreak = adType;
    }
    return fromCore(result);
}

std::error_code Session::adEnd() noexcept {
    if (std::error_code ec = usable()) {
        return ec;
    }
    detail::SessionRecord& r = *record_;
    if (r.ad) {
        return errc(Errc::not_content_session);
    }
    std::lock_guard<std::mutex> hold(r.control);
    if (r.adBreak == -1) {
        return errc(Errc::no_ad_break);
    }
    // The break is over from here on, even if a core call below fails. The old type is kept
    // because the PodEnd event has to name the same type as its PodStart.
    const int32_t adType = std::exchange(r.adBreak, -1);
    int result = vrl_monitor_end_ad(r.key);
    result |= vrl_session_set_ad_type(r.key, VRL_AD_CLIENT_SIDE);
    // A player detached during the break stays unmonitored after it. A later attachPlayer finds
    // adBreak at -1 and starts the monitor itself.
    if (!r.detached) {
        // The relay receives the notifier again and passes it to the player, which
        // reports where it stands before the pod event goes.
        result |= vrl_monitor_resume(r.key);
    }
    result |= sendPodEvent(r.key, "Velmora.PodEnd", adType);
    return fromCore(result);
}

}  // namespace vrl
