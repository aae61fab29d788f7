// SPDX-License-Identifier: Apache-2.0
// The C++ interface of libvrl for POSIX applications: one client, one session per
// playback, a player fed by hand, and error codes for every refusal.
//
//     vrl::ClientOptions options;
//     options.customerKey = "my-key";
//     vrl::Client client(std::move(options));           // owns a PosixPlatform
//     vrl::ContentInfo info;
//     info.assetName = "Episode 4";
//     vrl::Session session = client.openSession(info);  // the info is copied
//     session.setPlayerState(vrl::PlayerState::playing);
//     session.sendEvent("chapter", {{"number", "2"}});
//
// A thin layer over the core's key-based interface (vrl/client.h, vrl/session.h,
// vrl/events.h): each method is one or a few core calls. The layer adds what the
// C interface leaves to the application: it keeps the records the core borrows
// (the metadata record, the player the core polls) for as long as the core may
// read them, so no value an application passes has to outlive anything; it makes
// an ad break two calls; and it says why a call was refused.
//
// Threads (the core's rules):
//   - Client creation and destruction, and the opening, closing, moving and
//     destruction of sessions, run on the application thread: the one thread that
//     owns the Client. They must not overlap any other call on the same objects.
//   - The other Session methods (reports, attach and detach, ad breaks, updates)
//     may be called from any application thread, also concurrently with each
//     other, but never from inside a player's IVelmoraStreamerProxy method or a
//     platform callback.
//   - ManualPlayer setters may be called from any thread at any time.
//
// Errors: every refusal is a std::error_code of vrl::error_category() (compare it
// with a vrl::Errc), or std::errc::not_enough_memory. Methods that call the core
// are noexcept; the throwing forms (the Client constructor, openSession and
// openAdSession without an error_code) throw std::system_error with that code.
// Nothing thrown by an application's player reaches the core.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "vrl/export.h"
#include "vrl/monitor.h"
#include "vrl/platform.h"
#include "vrl/posix_platform.h"

namespace vrl {

namespace detail {
struct ClientState;
struct SessionRecord;
struct ManualPlayerState;
}  // namespace detail

// ============================================================================
// Errors
// ============================================================================

// Why a call was refused. The values are this library's own; 0 is never used.
enum class Errc : int {
    not_initialised = 1,    // the Client the object belongs to has been destroyed
    client_exists,          // a vrl::Client exists already (one per process)
    already_initialised,    // the C interface initialised the library (vrl_client_init)
    customer_key_too_long,  // ClientOptions::customerKey has more than 48 bytes
    invalid_argument,       // an argument out of range (see the method)
    platform_failed,        // the default PosixPlatform could not be started
    empty_object,           // the Client or Session is empty: moved from or closed
    unknown_session,        // the core knows the session no more
    session_not_created,    // the core refused to build the session
    not_content_session,    // ad breaks and ad sessions need a content session
    not_monitored,          // the session monitors no player now (detached, ad break)
    ad_break_running,       // adStart during an ad break
    no_ad_break,            // adEnd without an ad break
};

// The category of Errc: name() is "vrl"; Errc::invalid_argument is equivalent to
// std::errc::invalid_argument. Any thread.
VRL_API const std::error_category& error_category() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), error_category()};
}

}  // namespace vrl

namespace std {
template <>
struct is_error_code_enum<vrl::Errc> : true_type {};
}  // namespace std

namespace vrl {

// ============================================================================
// Values
// ============================================================================

// The player states of the core (vrl/monitor.h).
enum class PlayerState : int32_t {
    stopped = VRL_STATE_STOPPED,
    playing = VRL_STATE_PLAYING,
    buffering = VRL_STATE_BUFFERING,
    paused = VRL_STATE_PAUSED,
    not_monitored = VRL_STATE_NOTMONITORED,
    unknown = VRL_STATE_UNKNOWN,
};

// Where an ad break's ads come from: the application plays them in a player of
// its own (client side) or they are stitched into the content stream (server
// side, the content player keeps playing).
enum class AdType : int32_t { client_side = 0, server_side = 1 };

enum class Language : int32_t { audio = 0, subtitle = 1, caption = 2 };

enum class Severity : int32_t { warning = 0, fatal = 1 };

// Console lines the core writes (through the platform): none, or up to errors,
// warnings, information or debugging.
enum class LogLevel : int32_t { off = 0, errors = 1, warnings = 2, info = 3, debug = 4 };

// What a Client is made from. Copied by the Client.
struct ClientOptions {
    // At most 48 bytes; may be empty.
    std::string customerKey;
    // Base URL of the heartbeat gateway; empty = the build's default gateway.
    std::string gatewayUrl;
    // Between two heartbeats of a session; below 1 s the core uses 20 s.
    std::chrono::seconds heartbeatInterval{20};
    // Between two polls of a player's getters.
    std::chrono::milliseconds pollInterval{200};
    LogLevel logLevel = LogLevel::off;
    // Infer the player state from how the playhead moves.
    bool inferPlayerState = false;
    // The application's platform, not owned: it must outlive the Client. Null
    // (the default): the Client makes a Velmora::PosixPlatform from `posix` and
    // destroys it after the core's cleanup.
    Velmora::IPlatform* platform = nullptr;
    Velmora::PosixPlatformOptions posix;
};

// A playback as the application describes it. Empty texts and values below 1
// (or an unset `live`) mean "not given". A session copies it: the value may go
// out of scope right after openSession.
struct ContentInfo {
    std::string assetName;                    // "an"
    std::string viewerId;                     // "vid"
    std::string playerName;                   // "pn"
    std::string streamUrl;                    // "url"
    std::optional<bool> live;                 // "lv"
    int32_t durationSeconds = 0;              // "cl"
    int32_t encodedFrameRate = 0;             // "efps"
    int32_t defaultBitrateKbps = 0;           // "br", at creation only
    std::string defaultResource;              // "rs"
    std::string cdnName;                      // "cdn"
    std::map<std::string, std::string> tags;  // "tags"
};

class Session;

// How a session starts.
struct SessionOptions {
    // Attached from the start (see Session::attachPlayer); null = none. Not owned.
    Velmora::IVelmoraStreamerProxy* player = nullptr;
    // The core ignores the player's own error reports (reportPlayerError).
    bool suppressPlayerErrors = false;
};

// ============================================================================
// Client
// ============================================================================

// The one client of the process: vrl_client_init in its factory, vrl_client_cleanup
// in its destructor (every open session sends its end and final heartbeat).
//
// Threads: create, destroy, move and openSession on the application thread.
// Lifetimes: sessions may outlive their Client; they are closed by its
// destruction and answer Errc::not_initialised from then on. A platform the
// Client made is destroyed after the cleanup, once the core has let go of it.
// Errors: create refuses with Errc::client_exists while another Client exists,
// Errc::already_initialised when the C interface holds the library,
// Errc::customer_key_too_long, Errc::invalid_argument (an interval that does not
// fit 32 bits) and Errc::platform_failed.
class VRL_API Client {
  public:
    // An empty Client (as a moved-from one): it opens no session.
    Client() noexcept;
    // The initialised client, or an empty one with ec set.
    static Client create(ClientOptions options, std::error_code& ec) noexcept;
    // As create; throws std::system_error with the refusal.
    explicit Client(ClientOptions options);
    ~Client();

    Client(Client&& other) noexcept;
    // Cleans this client up first (when it is one), then takes other's.
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // False for an empty Client.
    explicit operator bool() const noexcept { return state_ != nullptr; }

    // The platform the core runs on; null for an empty Client.
    Velmora::IPlatform* platform() const noexcept;

    // A content session (vrl_session_create). Refusals: Errc::empty_object,
    // Errc::session_not_created (the returned Session is empty then).
    Session openSession(const ContentInfo& info, const SessionOptions& options,
                        std::error_code& ec) noexcept;
    Session openSession(const ContentInfo& info, std::error_code& ec) noexcept;
    // Throws std::system_error with the refusal.
    Session openSession(const ContentInfo& info, const SessionOptions& options = {});

  private:
    std::shared_ptr<detail::ClientState> state_;
};

// ============================================================================
// Session
// ============================================================================

// One monitored playback (a content session) or one ad of an ad break (an ad
// session), closed by close() or the destructor (vrl_session_cleanup).
//
// Player state by session. The core reads player state from a player and takes
// state changes only through the notifier it hands that player; it has no
// "set player state" by key. So every Session hands the core a player of its
// own, a relay: the core polls the relay and gives it its notifier, the relay
// answers the getters from the attached player (any IVelmoraStreamerProxy, a
// ManualPlayer for one) and passes the notifier on to it. The Session reports
// through the same notifier: setPlayerState, setCdn and setResource work with
// and without an attached player (the last report wins). Without a player the
// getters answer "unknown" (no playhead or buffer length is sent).
//
// attachPlayer(p) hands the relay p (p receives the notifier, the previous
// player has it taken away) and starts monitoring when it was stopped; the core
// never sees p itself. detachPlayer() stops monitoring (the core reports
// NOTMONITORED) and lets go of the player; once it has returned, nothing of the
// library calls the player any more, so the application may destroy it. Only
// attachPlayer starts monitoring again. A client-side ad break stops monitoring
// the content player from adStart to adEnd; meanwhile the reports that need a
// monitored player answer Errc::not_monitored.
//
// Threads: see the top of this header; attach, detach, ad breaks and updates are
// serialised per session, so any application thread may call them. A player must
// not call Session methods from its IVelmoraStreamerProxy methods.
// Lifetimes: the Session keeps what the core borrows; an attached player must
// stay alive until detachPlayer or close returns (or the Client is destroyed).
// Errors: Errc::empty_object (moved from or closed), Errc::not_initialised (the
// Client is gone), Errc::unknown_session (the core closed it), and what each
// method lists.
class VRL_API Session {
  public:
    // An empty Session.
    Session() noexcept;
    ~Session();
    Session(Session&& other) noexcept;
    // Closes this session first (when it is one), then takes other's.
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    explicit operator bool() const noexcept { return record_ != nullptr; }
    // The core's key (for the C interface); 0 for an empty Session.
    uint32_t key() const noexcept;
    bool isAdSession() const noexcept;

    // Ends the session (session-end event and final heartbeat) and lets go of the
    // player; the Session is empty afterwards. Application thread.
    std::error_code close() noexcept;

    // An ad session linked to this content session (vrl_adsession_create): it
    // takes the viewer id, player name, resource and stream type from it, and
    // during a server-side ad break the content session's reports are mirrored
    // onto it. Refusals: Errc::not_content_session, Errc::session_not_created.
    // Application thread.
    Session openAdSession(const ContentInfo& info, const SessionOptions& options,
                          std::error_code& ec) noexcept;
    Session openAdSession(const ContentInfo& info, std::error_code& ec) noexcept;
    // Throws std::system_error with the refusal.
    Session openAdSession(const ContentInfo& info, const SessionOptions& options = {});

    // ---- Player ----------------------------------------------------------------

    // See the class comment. Both wait until no call of the library into the
    // previous player is in progress. A player serves one session at a time.
    std::error_code attachPlayer(Velmora::IVelmoraStreamerProxy& player) noexcept;
    std::error_code detachPlayer() noexcept;

    // Through the core's notifier (Errc::not_monitored while there is none).
    std::error_code setPlayerState(PlayerState state) noexcept;
    // The CDN and resource the stream comes from now (empty: Errc::invalid_argument).
    std::error_code setCdn(std::string_view cdnName) noexcept;
    std::error_code setResource(std::string_view resource) noexcept;

    // ---- Reports ------------------------------------------------------------------

    // The bitrates the application knows, kbps (negative: Errc::invalid_argument).
    // Once the application set one, the player's reports no longer change it.
    // Errc::not_monitored while not monitored (the core drops them then).
    std::error_code setBitrate(int32_t kbps) noexcept;
    std::error_code setAverageBitrate(int32_t kbps) noexcept;
    // A seek from or to positionMs (-1: unknown; below -1: Errc::invalid_argument).
    std::error_code seekStart(int32_t positionMs) noexcept;
    std::error_code seekEnd(int32_t positionMs = -1) noexcept;
    // Frames dropped since the last report (below 1: Errc::invalid_argument); they
    // add up until the next heartbeat. Errc::not_monitored while not monitored.
    std::error_code addDroppedFrames(int32_t count) noexcept;
    // The language in use (empty: Errc::invalid_argument); a subtitle language
    // switches captions off and the other way round. Errc::not_monitored while not
    // monitored.
    std::error_code setLanguage(Language kind, std::string_view language) noexcept;
    // A player or playback error; the message is copied.
    std::error_code reportError(std::string_view message,
                                Severity severity = Severity::warning) noexcept;
    // A custom event with string attributes (empty name: Errc::invalid_argument).
    std::error_code sendEvent(std::string_view name,
                              const std::map<std::string, std::string>& attributes = {}) noexcept;

    // ---- Metadata -------------------------------------------------------------------

    // Compares info with what the session was last given (at creation and by
    // earlier updates) and sends only what changed: given texts and numbers that
    // differ, live when set and different, tags that are new or have a new value
    // (a tag left out keeps its value; nothing can be cleared). The default bitrate
    // counts at creation only. The encoded frame rate goes to the core's notifier
    // (while not monitored, when monitoring starts again).
    std::error_code update(const ContentInfo& info) noexcept;
    // The content length in seconds (below 1: Errc::invalid_argument); from then on
    // the player's reports no longer change it.
    std::error_code setDuration(int32_t seconds) noexcept;

    // ---- Ad breaks (content sessions) -------------------------------------------------

    // The core's ordered steps and the pod events. adStart: for a client-side
    // break the monitor is suspended and the ad break started; then the ad type
    // is stored and the custom event "Velmora.PodStart" {"adType": "Client Side"
    // or "Server Side"} sent. Errc::ad_break_running during a break.
    std::error_code adStart(AdType type) noexcept;
    // The ad break ends, the ad type goes back to client side, monitoring resumes
    // (unless the player was detached) and "Velmora.PodEnd" goes with the break's
    // type. Errc::no_ad_break without a break.
    std::error_code adEnd() noexcept;

  private:
    friend class Client;
    Session(std::shared_ptr<detail::ClientState> client,
            std::unique_ptr<detail::SessionRecord> record) noexcept;
    // The state check of every method: empty, client gone.
    std::error_code usable() const noexcept;

    std::shared_ptr<detail::ClientState> client_;
    std::unique_ptr<detail::SessionRecord> record_;
};

// ============================================================================
// ManualPlayer
// ============================================================================

// A player whose values the application sets by hand, for applications whose
// player has no adapter: attach it to a Session (or hand it to the C interface).
//
// The getters answer the stored values (-1 and 0.0 until set). setState and the
// stream info go to the core's notifier when the player holds one and are kept:
// when the core hands over a notifier (attach, the end of an ad break) the
// player reports the kept stream info and state at once, as a real player
// reports where it stands.
//
// Threads: every setter may be called from any thread, also concurrently; the
// core's re-entrant getter calls are safe (the player holds no lock of its own
// while it calls the notifier; numbers are atomics, texts sit behind a small
// lock). When the core takes a notifier away (setMonitoringNotifier), the call
// waits until every report still using the old notifier has returned, so no
// report reaches a session after it has been closed.
// Lifetimes: not copyable or movable (the core holds its address); it must stay
// attached to one session at a time and outlive that attachment. Every framework
// text set stays allocated until the player is destroyed (the core copies it
// only after the getter returned), so set it once, or rarely.
class VRL_API ManualPlayer final : public Velmora::IVelmoraStreamerProxy {
  public:
    explicit ManualPlayer(std::string_view frameworkName = {},
                          std::string_view frameworkVersion = {});
    ~ManualPlayer() override;
    ManualPlayer(const ManualPlayer&) = delete;
    ManualPlayer& operator=(const ManualPlayer&) = delete;

    // Stored for the getters.
    void setPlayhead(int32_t milliseconds) noexcept;
    void setBufferLength(int32_t milliseconds) noexcept;
    void setMinBufferLength(int32_t milliseconds) noexcept;
    void setRenderedFrameRate(double framesPerSecond) noexcept;
    // Empty texts answer null.
    void setFramework(std::string_view name, std::string_view version) noexcept;

    // Stored and reported.
    void setState(PlayerState state) noexcept;
    // bitrateKbps below 1 and empty texts leave the kept value as it is.
    void setStreamInfo(int32_t bitrateKbps, std::string_view cdnName,
                       std::string_view resource) noexcept;
    void setBitrate(int32_t bitrateKbps) noexcept;

    // The kept state (PlayerState::unknown until set) and whether the player holds
    // a notifier now.
    PlayerState state() const noexcept;
    bool monitored() const noexcept;

    // Velmora::IVelmoraStreamerProxy, called by the core.
    void setMonitoringNotifier(Velmora::IMonitorNotifier* notifier) override;
    int32_t getPlayheadTimeMs() override;
    int32_t getBufferLengthMs() override;
    double getRenderedFrameRate() override;
    int32_t getMinBufferLengthMs() override;
    const char* getFrameworkName() override;
    const char* getFrameworkVersion() override;

  private:
    std::unique_ptr<detail::ManualPlayerState> state_;
};

}  // namespace vrl
