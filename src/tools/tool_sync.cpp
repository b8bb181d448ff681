// `ostrel sync`: one connection to the other relay carries the whole sync. First the
// reconciliation (NEG-OPEN with the filter and the first message, NEG-MSG rounds, NEG-CLOSE),
// which leaves the ids each side lacks; then, on the same connection, REQs by ids in chunks
// for what this side needs (a few at a time, each closed at its EOSE) and EVENTs for what the
// other side needs (a window of them awaiting their OKs). Fetched events are stored in batches
// through the relay's own ingest, or, with --local, sent to the relay serving the file.
#include "tools/tool_sync.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "handles.h"
#include "negentropy/negentropy.h"
#include "nostr_common.h"
#include "relay_log.h"
#include "tools/sync_client.h"
#include "tools/tool_sync_store.h"
#include "utils.h"

namespace {

// Our reconciliation messages stay within this many bytes (twice that as hex): well inside the
// 128 KiB that relays commonly accept in one message.
constexpr size_t SYNC_FRAME_SIZE_LIMIT = 50000;
// Ids per REQ and REQs open at once: relays cap the values of one filter (often in the
// hundreds or a few thousand) and the subscriptions of one connection (often 20).
constexpr size_t IDS_PER_REQ = 250;
constexpr size_t MAX_OPEN_REQS = 4;
// EVENTs sent and not yet answered: enough to keep the connection busy, few enough that a
// relay reading slowly is not flooded.
constexpr size_t UPLOAD_WINDOW = 64;
// Fetched events stored per transaction: short, so that a relay on the same file waits little.
constexpr size_t STORE_BATCH = 100;
constexpr int DEFAULT_TIMEOUT_SECONDS = 30;
constexpr int CONNECT_TIMEOUT_MS = 10000;
// With --local: fetched events handed to the local relay and not yet answered with their OK.
// The relay stops reading a connection with 128 messages waiting; this stays below.
constexpr size_t LOCAL_WINDOW = 64;
constexpr const char* NEG_SUBSCRIPTION_ID = "ostrel-sync";
constexpr int PROGRESS_INTERVAL_MS = 200;

constexpr unsigned DIRECTION_DOWN = 1;
constexpr unsigned DIRECTION_UP = 2;

struct sync_options_t {
    const char* url = nullptr;
    const char* filter_text = "{}";
    unsigned direction = DIRECTION_DOWN;
    const char* db_path = nullptr;  // null: the configuration's (db/ostrel.db by default)
    const char* config_path = nullptr;
    const char* local_url = nullptr;  // the relay serving the local file, to store through it
    int timeout_ms = DEFAULT_TIMEOUT_SECONDS * 1000;
};

struct sync_counts_t {
    size_t have = 0;     // ids we hold that the other relay lacks
    size_t need = 0;     // ids it holds that we lack
    size_t fetched = 0;  // needed events received and stored
    size_t sent = 0;     // our events the other relay accepted
    size_t refused = 0;  // events refused: uploads the other relay turned down, fetched events
                         // that failed our checks
    size_t missing = 0;  // needed events the other relay did not deliver
    size_t failed = 0;   // events that could not be stored here or read for upload
    int rounds = 0;      // reconciliation round trips
};

struct sync_run_t {
    sync_client_t* client;
    sync_client_t* local;  // null: fetched events are written to the file here
    int timeout_ms;
    sync_counts_t counts;
    bool progress;  // standard error is a terminal
    std::chrono::steady_clock::time_point last_progress;
};

constexpr const char* USAGE =
    "usage: ostrel sync URL [--filter JSON] [--direction down|up|both] [--db PATH] "
    "[--config PATH] [--local URL] [--timeout SECONDS]";

void say(const std::string& text) { std::fprintf(stderr, "ostrel sync: %s\n", text.c_str()); }

bool read_direction(const char* text, unsigned* direction) {
    if (std::strcmp(text, "down") == 0)
        *direction = DIRECTION_DOWN;
    else if (std::strcmp(text, "up") == 0)
        *direction = DIRECTION_UP;
    else if (std::strcmp(text, "both") == 0)
        *direction = DIRECTION_DOWN | DIRECTION_UP;
    else
        return false;
    return true;
}

bool read_seconds(const char* text, int* timeout_ms) {
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || seconds < 1 || seconds > 3600) return false;
    *timeout_ms = static_cast<int>(seconds) * 1000;
    return true;
}

// 0 with *options set, or SYNC_EXIT_USAGE after a line on standard error.
int parse_sync_options(int argc, char** argv, sync_options_t* options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' && options->url == nullptr) {
            options->url = arg;
            continue;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (std::strcmp(arg, "--filter") == 0) {
            if (ok) options->filter_text = value;
        } else if (std::strcmp(arg, "--direction") == 0) {
            ok = ok && read_direction(value, &options->direction);
        } else if (std::strcmp(arg, "--db") == 0) {
            if (ok) options->db_path = value;
        } else if (std::strcmp(arg, "--config") == 0) {
            if (ok) options->config_path = value;
        } else if (std::strcmp(arg, "--local") == 0) {
            sync_url_t address;
            ok = ok && sync_parse_url(value, &address) == 0;
            if (ok) options->local_url = value;
        } else if (std::strcmp(arg, "--timeout") == 0) {
            ok = ok && read_seconds(value, &options->timeout_ms);
        } else {
            say(std::string("unknown argument (") + USAGE + ")");
            return SYNC_EXIT_USAGE;
        }
        if (!ok) {
            say(value == nullptr ? "option requires a value" : "invalid option value");
            return SYNC_EXIT_USAGE;
        }
        ++i;
    }
    if (options->url == nullptr) {
        say(std::string("no relay address given (") + USAGE + ")");
        return SYNC_EXIT_USAGE;
    }
    sync_url_t address;
    if (sync_parse_url(options->url, &address) != 0) {
        say(std::string(options->url) + ": not a relay address (ws://host[:port][/path])");
        return SYNC_EXIT_USAGE;
    }
    return 0;
}

std::string to_hex(std::string_view bytes) {
    std::string hex(bytes.size() * 2 + 1, '\0');
    nostr_bytes_to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       hex.data());
    hex.pop_back();
    return hex;
}

// Decodes a hex text into *bytes: false for odd lengths and non-hex digits.
bool from_hex(const char* hex, std::string* bytes) {
    const size_t length = std::strlen(hex);
    if (length % 2 != 0) return false;
    bytes->assign(length / 2, '\0');
    return length == 0 || nostr_hex_to_bytes(hex, reinterpret_cast<unsigned char*>(bytes->data()),
                                             length / 2) == 0;
}

std::string id_hex(const neg_id_t& id) {
    char hex[65];
    nostr_bytes_to_hex(id.data(), id.size(), hex);
    return hex;
}

// A text the other relay chose (a NOTICE, a NEG-ERR reason), cut to 200 bytes and with every
// byte a terminal could act on escaped, fit for standard error.
std::string printable(const char* text) {
    const std::string cut = std::string(text != nullptr ? text : "").substr(0, 200);
    std::string out(cut.size() * LOG_ESCAPE_GROWTH + 1, '\0');
    out.resize(escape_log_text(cut.c_str(), out.data(), out.size()));
    return out;
}

// A JSON string as its quoted text, through cJSON's printer (the texts here are ours or ids).
std::string quoted(const char* text) {
    json_ptr item(cJSON_CreateString(text));
    json_text_ptr printed(item ? cJSON_PrintUnformatted(item.get()) : nullptr);
    return printed ? printed.get() : "\"\"";
}

// The string at position index of a relay message, or null.
const char* string_at(const cJSON* message, int index) {
    const cJSON* item = cJSON_GetArrayItem(message, index);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// One status line on a terminal, at most every PROGRESS_INTERVAL_MS unless final.
void show_progress(sync_run_t* run, const char* phase, bool final) {
    if (!run->progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (!final && now - run->last_progress < std::chrono::milliseconds(PROGRESS_INTERVAL_MS))
        return;
    run->last_progress = now;
    const sync_counts_t& c = run->counts;
    std::fprintf(stderr,
                 "\r\033[K%s: round %d, have %zu, need %zu, fetched %zu, sent %zu, refused %zu%s",
                 phase, c.rounds, c.have, c.need, c.fetched, c.sent, c.refused, final ? "\n" : "");
    std::fflush(stderr);
}

// Waits for the next message of the other relay as a parsed array. 1 with *message, 0 for a
// message that is not a JSON array (skipped), -1 after saying why (timeout or closed).
int next_message(sync_run_t* run, json_ptr* message) {
    std::string text, error;
    const int rc = sync_client_receive(run->client, run->timeout_ms, &text, &error);
    if (rc == 0) {
        say("the relay did not answer in time");
        return -1;
    }
    if (rc < 0) {
        say(error);
        return -1;
    }
    message->reset(cJSON_Parse(text.c_str()));
    return cJSON_IsArray(message->get()) ? 1 : 0;
}

// The answer of one NEG-MSG: the next message is sent, or NEG-CLOSE when reconciliation is
// complete (1). 0 to go on, -1 after saying why.
int take_neg_msg(sync_run_t* run, const neg_initiator_t& initiator, const char* hex,
                 std::vector<neg_id_t>* have, std::vector<neg_id_t>* need) {
    std::string bytes, next, error;
    if (hex == nullptr || !from_hex(hex, &bytes)) {
        say("the relay sent a NEG-MSG that is not hex");
        return -1;
    }
    ++run->counts.rounds;
    if (neg_reconcile(initiator, bytes, &next, have, need, &error) != 0) {
        say("the relay sent a bad reconciliation message: " + error);
        return -1;
    }
    run->counts.have = have->size();
    run->counts.need = need->size();
    show_progress(run, "reconciling", false);
    if (next.empty()) {
        sync_client_send(run->client,
                         std::string("[\"NEG-CLOSE\",") + quoted(NEG_SUBSCRIPTION_ID) + "]");
        return 1;
    }
    sync_client_send(run->client, std::string("[\"NEG-MSG\",") + quoted(NEG_SUBSCRIPTION_ID) +
                                      ",\"" + to_hex(next) + "\"]");
    return 0;
}

// Runs the reconciliation over records: 0 with *have and *need, or -1 after saying why.
int reconcile(sync_run_t* run, const std::string& filter, const std::vector<neg_record_t>& records,
              std::vector<neg_id_t>* have, std::vector<neg_id_t>* need) {
    const neg_initiator_t initiator = {&records, SYNC_FRAME_SIZE_LIMIT};
    sync_client_send(run->client, std::string("[\"NEG-OPEN\",") + quoted(NEG_SUBSCRIPTION_ID) +
                                      "," + filter + ",\"" + to_hex(neg_initiate(initiator)) +
                                      "\"]");
    for (;;) {
        json_ptr message;
        const int rc = next_message(run, &message);
        if (rc < 0) return -1;
        if (rc == 0) continue;
        const char* type = string_at(message.get(), 0);
        const char* sub = string_at(message.get(), 1);
        // A relay that does not speak NIP-77 may say so in a NOTICE before it goes silent.
        if (type != nullptr && sub != nullptr && std::strcmp(type, "NOTICE") == 0)
            say("the relay says: " + printable(sub));
        if (type == nullptr || sub == nullptr || std::strcmp(sub, NEG_SUBSCRIPTION_ID) != 0)
            continue;
        if (std::strcmp(type, "NEG-ERR") == 0) {
            const char* reason = string_at(message.get(), 2);
            say("the relay refused the reconciliation: " + printable(reason));
            return -1;
        }
        if (std::strcmp(type, "NEG-MSG") != 0) continue;
        const int done = take_neg_msg(run, initiator, string_at(message.get(), 2), have, need);
        if (done != 0) return done > 0 ? 0 : -1;
    }
}

// The transfers after reconciliation, and where each stands.
struct transfer_t {
    std::deque<std::vector<std::string>> chunks;     // needed ids not yet asked for
    std::map<std::string, size_t> open_reqs;         // subscription id -> ids asked
    std::unordered_set<std::string> pending_need;    // needed ids not yet received
    std::deque<neg_id_t> uploads;                    // our ids not yet sent
    std::unordered_set<std::string> awaiting_ok;     // sent ids without their OK yet
    std::vector<json_ptr> batch;                     // received events not yet stored
    std::unordered_set<std::string> awaiting_local;  // handed to the local relay, no OK yet
    bool local_lost = false;                         // the local relay's connection failed
    size_t next_sub = 0;
};

// The local relay's OK for an event handed to it: accepted (stored, or stored before),
// refused by its checks or rules, or not stored for a fault of its own ("error:").
void take_local_ok(sync_run_t* run, transfer_t* t, const std::string& text) {
    json_ptr message(cJSON_Parse(text.c_str()));
    const char* type = string_at(message.get(), 0);
    const char* id = string_at(message.get(), 1);
    if (type == nullptr || std::strcmp(type, "OK") != 0 || id == nullptr ||
        t->awaiting_local.erase(id) == 0)
        return;
    const char* reason = string_at(message.get(), 3);
    if (cJSON_IsTrue(cJSON_GetArrayItem(message.get(), 2))) {
        ++run->counts.fetched;
    } else if (reason != nullptr && std::strncmp(reason, "error:", 6) == 0) {
        ++run->counts.failed;
    } else {
        ++run->counts.refused;
    }
}

// Reads the local relay's OKs until at most at_most events await one. A local relay that
// fails or goes silent leaves them (and every later event) counted as failed.
void settle_local(sync_run_t* run, transfer_t* t, size_t at_most) {
    while (!t->local_lost && t->awaiting_local.size() > at_most) {
        std::string text, error;
        const int rc = sync_client_receive(run->local, run->timeout_ms, &text, &error);
        if (rc == 1) {
            take_local_ok(run, t, text);
            continue;
        }
        say("the local relay: " + (rc == 0 ? std::string("no OK in time") : error));
        t->local_lost = true;
    }
    if (t->local_lost) {
        run->counts.failed += t->awaiting_local.size();
        t->awaiting_local.clear();
    }
}

// Hands a fetched event to the local relay as a client's EVENT.
void hand_to_local(sync_run_t* run, transfer_t* t, const cJSON* event, const char* id) {
    json_text_ptr text(cJSON_PrintUnformatted(event));
    if (t->local_lost || !text ||
        sync_client_send(run->local, std::string("[\"EVENT\",") + text.get() + "]") != 0) {
        ++run->counts.failed;
        return;
    }
    t->awaiting_local.insert(id);
    settle_local(run, t, LOCAL_WINDOW - 1);
}

void store_batch(sync_run_t* run, transfer_t* t) {
    if (t->batch.empty()) return;
    const sync_store_tally_t tally = sync_store_events(&t->batch);
    run->counts.fetched += tally.stored;
    run->counts.refused += tally.refused;
    run->counts.failed += tally.failed;
}

// Opens REQs while chunks wait and fewer than MAX_OPEN_REQS are open.
void open_reqs(sync_run_t* run, transfer_t* t) {
    while (!t->chunks.empty() && t->open_reqs.size() < MAX_OPEN_REQS) {
        const std::vector<std::string>& ids = t->chunks.front();
        const std::string sub = "ostrel-sync-" + std::to_string(t->next_sub++);
        std::string req = "[\"REQ\"," + quoted(sub.c_str()) + ",{\"ids\":[";
        for (size_t i = 0; i < ids.size(); ++i) req += (i ? ",\"" : "\"") + ids[i] + "\"";
        req += "],\"limit\":" + std::to_string(ids.size()) + "}]";
        sync_client_send(run->client, std::move(req));
        t->open_reqs[sub] = ids.size();
        t->chunks.pop_front();
    }
}

// Sends EVENTs while ids wait and fewer than UPLOAD_WINDOW await their OK.
void send_uploads(sync_run_t* run, transfer_t* t) {
    while (!t->uploads.empty() && t->awaiting_ok.size() < UPLOAD_WINDOW) {
        const neg_id_t id = t->uploads.front();
        t->uploads.pop_front();
        std::string object;
        if (sync_store_event_text(id, &object) != 0) {
            ++run->counts.failed;  // deleted since reconciliation, or unreadable
            continue;
        }
        sync_client_send(run->client, "[\"EVENT\"," + object + "]");
        t->awaiting_ok.insert(id_hex(id));
    }
}

// A stored event of one of our REQs: kept for the batch when we asked for its id.
void take_event(sync_run_t* run, transfer_t* t, cJSON* message) {
    const char* sub = string_at(message, 1);
    if (sub == nullptr || t->open_reqs.count(sub) == 0) return;
    cJSON* event = cJSON_GetArrayItem(message, 2);
    const cJSON* id = cJSON_GetObjectItem(event, "id");
    if (!cJSON_IsString(id) || t->pending_need.erase(id->valuestring) == 0) return;
    if (run->local != nullptr) {
        hand_to_local(run, t, event, id->valuestring);
        return;
    }
    t->batch.emplace_back(cJSON_DetachItemFromArray(message, 2));
    if (t->batch.size() >= STORE_BATCH) store_batch(run, t);
}

// EOSE or CLOSED of one of our REQs: it is done (CLOSE after an EOSE frees it on the relay).
void end_req(sync_run_t* run, transfer_t* t, const cJSON* message, bool eose) {
    const char* sub = string_at(message, 1);
    if (sub == nullptr || t->open_reqs.erase(sub) == 0) return;
    if (eose) sync_client_send(run->client, "[\"CLOSE\"," + quoted(sub) + "]");
    store_batch(run, t);
}

void take_ok(sync_run_t* run, transfer_t* t, const cJSON* message) {
    const char* id = string_at(message, 1);
    if (id == nullptr || t->awaiting_ok.erase(id) == 0) return;
    if (cJSON_IsTrue(cJSON_GetArrayItem(message, 2))) {
        ++run->counts.sent;
    } else {
        ++run->counts.refused;
    }
}

// Runs the downloads and uploads to the end: 0, or -1 after saying why (what was received
// before is stored all the same).
int transfer(sync_run_t* run, transfer_t* t) {
    for (;;) {
        open_reqs(run, t);
        send_uploads(run, t);
        show_progress(run, "transferring", false);
        if (t->open_reqs.empty() && t->awaiting_ok.empty() && t->chunks.empty() &&
            t->uploads.empty())
            break;
        json_ptr message;
        const int rc = next_message(run, &message);
        if (rc < 0) {
            store_batch(run, t);
            if (run->local != nullptr) settle_local(run, t, 0);
            return -1;
        }
        const char* type = rc > 0 ? string_at(message.get(), 0) : nullptr;
        if (type == nullptr) continue;
        if (std::strcmp(type, "EVENT") == 0)
            take_event(run, t, message.get());
        else if (std::strcmp(type, "EOSE") == 0)
            end_req(run, t, message.get(), true);
        else if (std::strcmp(type, "CLOSED") == 0)
            end_req(run, t, message.get(), false);
        else if (std::strcmp(type, "OK") == 0)
            take_ok(run, t, message.get());
    }
    store_batch(run, t);
    if (run->local != nullptr) settle_local(run, t, 0);
    return 0;
}

void plan_transfer(unsigned direction, const std::vector<neg_id_t>& have,
                   const std::vector<neg_id_t>& need, transfer_t* t) {
    if (direction & DIRECTION_DOWN) {
        for (size_t i = 0; i < need.size(); ++i) {
            if (i % IDS_PER_REQ == 0) t->chunks.emplace_back();
            t->chunks.back().push_back(id_hex(need[i]));
            t->pending_need.insert(t->chunks.back().back());
        }
    }
    if (direction & DIRECTION_UP) t->uploads.assign(have.begin(), have.end());
}

void print_summary(FILE* out, const sync_run_t& run) {
    const sync_counts_t& c = run.counts;
    std::fprintf(out,
                 "have %zu, need %zu, fetched %zu, sent %zu, refused %zu, missing %zu, failed %zu "
                 "(%d rounds, %llu bytes sent, %llu bytes received)\n",
                 c.have, c.need, c.fetched, c.sent, c.refused, c.missing, c.failed, c.rounds,
                 static_cast<unsigned long long>(sync_client_bytes_sent(run.client)),
                 static_cast<unsigned long long>(sync_client_bytes_received(run.client)));
    std::fflush(out);
}

// Loads the configuration (its event rules decide what is stored, as in the relay), opens the
// database and reads the local records. 0, or SYNC_EXIT_USAGE after saying why.
int prepare_local_side(const sync_options_t& options, const cJSON* filter,
                       std::vector<neg_record_t>* records) {
    relay_config_t config;
    if (load_relay_config(options.config_path, &config) != 0) return SYNC_EXIT_USAGE;
    apply_relay_config(config);
    log_set_least_level(LOG_LEVEL_ERROR);
    if (nostr_init() != NOSTR_SUCCESS) {
        say("cannot initialise the crypto library");
        return SYNC_EXIT_USAGE;
    }
    std::string error;
    const char* path = options.db_path != nullptr ? options.db_path : config.database_path.c_str();
    size_t skipped = 0;
    if (sync_store_open(path, &error) != 0 ||
        sync_store_records(filter, records, &skipped, &error) != 0) {
        say(error);
        return SYNC_EXIT_USAGE;
    }
    if (skipped > 0) say(std::to_string(skipped) + " events before 1970 are left out");
    return 0;
}

// The sync itself once the local side is ready; writes the summary to out.
int sync_with_relay(const sync_options_t& options, const std::string& filter,
                    const std::vector<neg_record_t>& records, FILE* out) {
    std::string error;
    sync_client_ptr client = sync_client_connect(options.url, CONNECT_TIMEOUT_MS, &error);
    if (!client) {
        say(std::string(options.url) + ": " + error);
        return SYNC_EXIT_REMOTE;
    }
    sync_client_ptr local;
    if (options.local_url != nullptr) {
        local = sync_client_connect(options.local_url, CONNECT_TIMEOUT_MS, &error);
        if (!local) {
            say(std::string(options.local_url) + ": " + error);
            return SYNC_EXIT_USAGE;
        }
    }
    sync_run_t run = {
        client.get(), local.get(), options.timeout_ms, {}, isatty(STDERR_FILENO) == 1, {}};
    std::vector<neg_id_t> have, need;
    if (reconcile(&run, filter, records, &have, &need) != 0) return SYNC_EXIT_REMOTE;
    transfer_t t;
    plan_transfer(options.direction, have, need, &t);
    const int rc = transfer(&run, &t);
    run.counts.missing = t.pending_need.size();
    show_progress(&run, "done", true);
    print_summary(out, run);
    if (rc != 0) return SYNC_EXIT_REMOTE;
    return run.counts.missing > 0 || run.counts.failed > 0 ? SYNC_EXIT_INCOMPLETE : SYNC_EXIT_DONE;
}

}  // namespace

int run_sync(int argc, char** argv) {
    sync_options_t options;
    if (const int rc = parse_sync_options(argc, argv, &options); rc != 0) return rc;
    json_ptr filter(cJSON_Parse(options.filter_text));
    if (!cJSON_IsObject(filter.get())) {
        say("--filter is not a JSON object");
        return SYNC_EXIT_USAGE;
    }
    json_text_ptr filter_text(cJSON_PrintUnformatted(filter.get()));
    // The relay code logs to standard output; here its lines go to standard error, and
    // standard output keeps the summary alone.
    FILE* summary = fdopen(dup(STDOUT_FILENO), "w");
    if (summary == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        say("cannot set up standard output");
        return SYNC_EXIT_USAGE;
    }
    std::vector<neg_record_t> records;
    int rc = prepare_local_side(options, filter.get(), &records);
    if (rc == 0) rc = sync_with_relay(options, filter_text.get(), records, summary);
    sync_store_close();
    nostr_cleanup();
    std::fclose(summary);
    return rc;
}
