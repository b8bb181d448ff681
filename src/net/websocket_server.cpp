// The WebSocket server: context, service loop, the protocol callback and connection records.
#include "net/websocket_server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "access/client_address.h"
#include "access/connection_auth.h"
#include "access/rate_limit.h"
#include "events/event_rules.h"
#include "events/verify_pool.h"
#include "fixed_text.h"
#include "idle_memory.h"
#include "metrics.h"
#include "negentropy/neg_session.h"
#include "net/http_answer.h"
#include "net/message_dispatch.h"
#include "net/message_order.h"
#include "net/outbound.h"
#include "relay_log.h"
#include "server_state.h"
#include "store/retention.h"
#include "store/service_pass.h"
#include "subscriptions/stored_stream.h"
#include "subscriptions/subscription_manager.h"

volatile sig_atomic_t g_server_running = 1;
struct lws_context* ws_context = nullptr;

// A send may take a whole batch: left at 0, libwebsockets cuts every send to the receive
// buffer's size and holds the rest for later writeable rounds, so a 64 KiB batch took sixteen.
struct lws_protocols protocols[] = {
    {"nostr-relay-protocol", nostr_relay_callback, sizeof(per_session_data), RX_BUFFER_SIZE, 0,
     nullptr, WRITE_BATCH_BYTES},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

namespace {

constexpr const char IPV4_MAPPED_PREFIX[] = "::ffff:";

// The peer's numeric address; an IPv4-mapped IPv6 peer in its dotted IPv4 form.
std::string peer_address(struct lws* wsi) {
    char address[128] = {0};
    const char* peer = lws_get_peer_simple(wsi, address, sizeof address);
    if (peer == nullptr || address[0] == '\0') return "unknown";
    const size_t prefix_len = sizeof IPV4_MAPPED_PREFIX - 1;
    const bool mapped = std::strncmp(address, IPV4_MAPPED_PREFIX, prefix_len) == 0 &&
                        std::strchr(address + prefix_len, '.') != nullptr;
    return mapped ? address + prefix_len : address;
}

// The client's address: the peer's, or behind a trusted proxy the one its X-Forwarded-For
// header names (client_address.h). The handshake's headers are still there on establishment.
void record_client_ip(struct lws* wsi, per_session_data* pss) {
    const std::string peer = peer_address(wsi);
    std::string client = peer;
    if (!g_trusted_proxies.empty()) {
        char forwarded[HANDSHAKE_HEADER_BYTES] = {0};
        if (lws_hdr_copy(wsi, forwarded, sizeof forwarded, WSI_TOKEN_X_FORWARDED_FOR) > 0)
            client = choose_client_address(peer.c_str(), forwarded, g_trusted_proxies);
    }
    copy_truncated(pss->client_ip, sizeof pss->client_ip, client.c_str());
}

// Counts the connection among its address's; one past the cap is closed with 1008.
void limit_connections_per_address(per_session_data* pss) {
    if (g_rate_limiter.settings.max_connections_per_address <= 0) return;
    if (rate_limit_connection_opened(&g_rate_limiter, pss->client_ip)) return;
    log_formatted(log_warning, LOG_LINE_SIZE,
                  "Closing connection from %s: too many connections from its address",
                  pss->client_ip);
    outbound_close_with(pss, CLOSE_POLICY_VIOLATION, RATE_LIMITED_CONNECTIONS);
}

void on_connection_established(struct lws* wsi, per_session_data* pss) {
    log_info("WebSocket connection established");
    if (pss == nullptr) return;
    std::memset(pss, 0, sizeof *pss);
    pthread_mutex_init(&pss->session_lock, nullptr);
    record_client_ip(wsi, pss);
    pss->wsi = wsi;
    pss->established = 1;
    outbound_register_connection(pss);
    note_connection_opened();
    metrics_count_connection_opened();
    limit_connections_per_address(pss);
    connection_auth_open(wsi, pss);
    if (!g_server_running) outbound_go_away(pss);  // came in while the relay stops
}

void on_connection_closed(struct lws* wsi, per_session_data* pss) {
    log_info("WebSocket connection closed");
    if (pss == nullptr || !pss->established) return;
    end_stored_answers(pss);
    end_neg_sessions(pss);
    note_connection_closed();
    metrics_count_connection_closed();
    if (g_rate_limiter.settings.max_connections_per_address > 0)
        rate_limit_connection_closed(&g_rate_limiter, pss->client_ip);
    pthread_mutex_lock(&pss->session_lock);
    remove_connection_subscriptions(wsi, pss);
    pss->subscriptions = nullptr;
    pss->subscription_count = 0;
    pthread_mutex_unlock(&pss->session_lock);
    pthread_mutex_destroy(&pss->session_lock);
    pass_forget_connection(pss);
    forget_waiting_messages(pss);
    outbound_unregister_connection(pss);
    outbound_queue_clear(&pss->outbound);
    forget_received_message(pss);
    connection_auth_close(pss);
    pss->established = 0;
}

// Raises the soft open-files limit to the hard one (at most MAX_OPEN_FILES) and returns the
// soft limit in force afterwards. A limit that cannot be raised is kept as it is.
rlim_t raise_open_files_limit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return static_cast<rlim_t>(sysconf(_SC_OPEN_MAX));
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, MAX_OPEN_FILES);
    if (limit.rlim_cur < wanted) {
        const struct rlimit raised = {wanted, limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
    }
    return limit.rlim_cur;
}

// The descriptors that libwebsockets may hold: the open-files limit less the reserve, or half
// of it when it is too small for the reserve. libwebsockets stops accepting while they are all
// in use, so further clients wait in the listen backlog. Left to itself it counts on the whole
// limit, and accept then fails with EMFILE, which libwebsockets 4.1 retries in a tight loop at
// full CPU, writing an error line each time.
unsigned int connection_descriptor_limit(rlim_t open_files) {
    const rlim_t usable = std::min<rlim_t>(open_files, MAX_OPEN_FILES);
    const rlim_t limit =
        usable > 2 * RESERVED_FILE_DESCRIPTORS ? usable - RESERVED_FILE_DESCRIPTORS : usable / 2;
    return static_cast<unsigned int>(limit);
}

void fill_context_settings(struct lws_context_creation_info* info, int port,
                           const char* bind_address, unsigned int fd_limit) {
    std::memset(info, 0, sizeof *info);
    info->port = port;
    // An address (or an interface name) to listen on; null listens on every interface.
    info->iface = bind_address != nullptr && bind_address[0] != '\0' ? bind_address : nullptr;
    info->protocols = protocols;
    info->gid = -1;
    info->uid = -1;
    info->options = LWS_SERVER_OPTION_VALIDATE_UTF8;
    info->max_http_header_data = HANDSHAKE_HEADER_BYTES;
    info->max_http_header_pool =
        static_cast<unsigned short>(std::min(fd_limit, MAX_HANDSHAKE_POOL_SIZE));
    info->timeout_secs = NETWORK_TIMEOUT_SECONDS;
    info->fd_limit_per_thread = fd_limit;
    info->pt_serv_buf_size = SOCKET_READ_BYTES;
}

bool g_serving = false;  // inside the service loop's lws_service

// libwebsockets also closes connections from its timers (a close asked for with
// LWS_TO_KILL_ASYNC, a network time-out), and it runs them before it waits in poll, for as long
// as no socket stirs. The close's audit rows and log lines belong to the pass, which ends when
// that wait does: cancelling the wait ends the pass at once, so they are committed and written.
void end_pass_soon() {
    if (g_serving) lws_cancel_service(ws_context);
}

// Takes the lowered limits a test program asks for from the environment: a positive number no
// larger than the relay's own limit replaces it. Logged, so that a relay run that way says so.
void read_lowered_limits() {
    struct lowered_t {
        const char* name;
        size_t* size;
        int* seconds;
    };
    const lowered_t lowered[] = {
        {"OSTREL_TEST_OUTBOUND_TOTAL_BYTES", &g_limits.outbound_total_bytes, nullptr},
        {"OSTREL_TEST_INCOMPLETE_TOTAL_BYTES", &g_limits.incomplete_total_bytes, nullptr},
        {"OSTREL_TEST_INCOMPLETE_TIMEOUT_SECONDS", nullptr, &g_limits.incomplete_timeout_seconds},
        {"OSTREL_TEST_PENDING_MESSAGES_PER_CONNECTION", &g_limits.pending_messages_per_connection,
         nullptr},
        {"OSTREL_TEST_NEG_MAX_RECORDS", &g_limits.neg_max_records, nullptr},
        {"OSTREL_TEST_NEG_MAX_TOTAL_RECORDS", &g_limits.neg_max_total_records, nullptr},
        {"OSTREL_TEST_NEG_IDLE_TIMEOUT_SECONDS", nullptr, &g_limits.neg_idle_timeout_seconds},
    };
    for (const lowered_t& l : lowered) {
        const char* text = std::getenv(l.name);
        if (text == nullptr) continue;
        const unsigned long long value = std::strtoull(text, nullptr, 10);
        const unsigned long long limit =
            l.size != nullptr ? *l.size : static_cast<unsigned long long>(*l.seconds);
        if (value == 0 || value > limit) continue;
        if (l.size != nullptr) *l.size = static_cast<size_t>(value);
        if (l.seconds != nullptr) *l.seconds = static_cast<int>(value);
        log_formatted(log_warning, LOG_LINE_SIZE, "Limit lowered for a test: %s=%llu", l.name,
                      value);
    }
}

lws_sorted_usec_list_t g_retention_wake;  // ends the service call's wait when a batch is due

void wake_for_retention(lws_sorted_usec_list_t*) { lws_cancel_service(ws_context); }

// A pruning batch after the pass, when one is due; an idle relay sleeps in lws_service until a
// socket stirs, so the next batch sets a timer that wakes it.
void prune_between_passes() {
    if (!g_server_running) return;  // a stopping relay only drains its connections
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    const int64_t next_ms = run_retention_when_due(now_ms);
    if (next_ms < 0 || ws_context == nullptr || !g_server_running) return;
    lws_sul_schedule(ws_context, 0, &g_retention_wake, wake_for_retention,
                     static_cast<lws_usec_t>(next_ms) * 1000);
}

// One pass of the service loop: every write of the pass commits at its end, before any message
// it implies leaves. False when servicing failed.
bool service_once() {
    service_pass_begin();
    log_hold_lines(true);
    g_serving = true;
    const int serviced = lws_service(ws_context, SERVICE_WAIT_MS);
    g_serving = false;
    service_pass_end();
    metrics_pass_ended();
    log_hold_lines(false);
    if (serviced < 0) {
        log_error("libwebsockets service error");
        return false;
    }
    release_idle_memory();
    prune_between_passes();
    return true;
}

lws_sorted_usec_list_t g_drain_deadline;  // wakes the service loop when the drain is over
bool g_drain_over = false;

// Runs before the service call's wait, which it cancels so that the call returns.
void end_drain(lws_sorted_usec_list_t*) {
    g_drain_over = true;
    lws_cancel_service(ws_context);
}

// Has every connection close with 1001 (going away) once its queued messages have gone out,
// and serves them until all have closed or SHUTDOWN_DRAIN_MS have passed; the library's
// teardown then drops those that are left (clients that do not read).
void drain_connections() {
    if (outbound_go_away_all() == 0) return;
    g_drain_over = false;
    lws_sul_schedule(ws_context, 0, &g_drain_deadline, end_drain,
                     static_cast<lws_usec_t>(SHUTDOWN_DRAIN_MS) * 1000);
    while (!g_drain_over && outbound_connections_open() && service_once()) {
    }
    lws_sul_cancel(&g_drain_deadline);
}

// A verification thread's or the sync thread's wake-up: the service call returns from its wait,
// and the callback takes the verdicts and the finished syncs inside the pass.
void wake_service_thread() { lws_cancel_service(ws_context); }

// Starts the verification threads; a pool that cannot start leaves the checks on the service
// thread, with an ERROR line.
int start_verify_pool(int threads) {
    if (verify_pool_start(threads, wake_service_thread) == 0) return threads;
    log_error("Failed to start the verification threads: events are checked on the service thread");
    return 0;
}

// The callbacks that handle a client: the first of them in a pass starts its duration (the
// library's own callbacks, around its wait in poll, do not).
bool does_work(enum lws_callback_reasons reason) {
    switch (reason) {
        case LWS_CALLBACK_ESTABLISHED:
        case LWS_CALLBACK_RECEIVE:
        case LWS_CALLBACK_SERVER_WRITEABLE:
        case LWS_CALLBACK_TIMER:
        case LWS_CALLBACK_CLOSED:
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        case LWS_CALLBACK_HTTP:
            return true;
        default:
            return false;
    }
}

}  // namespace

int nostr_relay_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                         size_t len) {
    auto* pss = static_cast<per_session_data*>(user);
    if (does_work(reason)) metrics_pass_working();
    switch (reason) {
        case LWS_CALLBACK_ESTABLISHED:
            on_connection_established(wsi, pss);
            break;
        case LWS_CALLBACK_RECEIVE:
            handle_received_payload(wsi, pss, in, len);
            break;
        case LWS_CALLBACK_SERVER_WRITEABLE:
            write_queued_messages(wsi);
            break;
        case LWS_CALLBACK_TIMER:
            close_stalled_message(pss);
            break;
        case LWS_CALLBACK_CLOSED:
            on_connection_closed(wsi, pss);
            end_pass_soon();
            break;
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
            service_pass_take_syncs();
            run_verified_messages();
            break;
        case LWS_CALLBACK_HTTP:
            return answer_http_request(wsi);
        default:
            break;
    }
    return 0;
}

int start_websocket_relay(int port, int verify_threads, const char* bind_address) {
    log_info("Starting libwebsockets-based Nostr relay server...");
    read_lowered_limits();
    const rlim_t open_files = raise_open_files_limit();
    unsigned int fd_limit = connection_descriptor_limit(open_files);
    if (g_limits.max_connections != 0) fd_limit = std::min(fd_limit, g_limits.max_connections);
    struct lws_context_creation_info info;
    fill_context_settings(&info, port, bind_address, fd_limit);
    ws_context = lws_create_context(&info);
    if (ws_context == nullptr) {
        log_error("Failed to create libwebsockets context");
        std::perror("libwebsockets creation error");
        return -1;
    }
    const int verifying = start_verify_pool(verify_threads);
    // Where the WAL cannot be synced by a thread of its own, event commits sync themselves.
    service_pass_start_syncing(wake_service_thread);
    // The operator's figure for connections rides on the listening line, so start-up keeps
    // its fixed sequence of lines.
    log_formatted(log_success, LOG_LINE_SIZE,
                  "Nostr relay listening on ws://%s:%d (open files limit %lu: %u descriptors "
                  "for connections; %d verification threads)",
                  info.iface != nullptr ? info.iface : "0.0.0.0", port,
                  static_cast<unsigned long>(open_files), fd_limit, verifying);

    bool service_failed = false;
    while (g_server_running && !service_failed) service_failed = !service_once();
    if (!service_failed) log_info("Received shutdown signal");
    log_info("Shutting down WebSocket server...");
    finish_waiting_messages();
    if (!service_failed) drain_connections();
    // The last syncs release their messages while the connections are still there to take them.
    service_pass_stop_syncing();
    lws_sul_cancel(&g_retention_wake);
    // The connections' subscriptions end in one transaction, as in a pass.
    service_pass_begin();
    lws_context_destroy(ws_context);
    service_pass_end();
    ws_context = nullptr;
    log_success("WebSocket relay shut down cleanly");
    return 0;
}
