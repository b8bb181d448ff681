// The configuration file through the real relay: a faulty file stops the start with its one
// line, the information document shows the file's identity and limits, the command line wins
// over the file, and a limit set in the file is the one in force.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "event_signer.h"
#include "http_test_client.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "ws_test_client.h"

namespace {

// The tag carries its terminal colour codes because the tests compare the relay's whole output
// byte for byte, so a change in how errors are coloured has to be made here too.
const std::string ERR = "\033[31m[ERROR]\033[0m ";
// This must stay equal to the pubkey written out in IDENTITY_FILE, which the information document
// is expected to return unchanged.
const std::string PUBKEY(64, 'b');

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// is on disk before a relay is started. A file already at path is replaced.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

struct bad_file_case_t {
    const char* name;
    const char* file;  // "" for none: --config names a file that is not there
    const char* line;  // the one line written, after the ERROR tag
};

const bad_file_case_t BAD_FILE_CASES[] = {
    {"unknown key in a section", "port = 9000\n\n[limits]\nmax_filter = 3\n",
     "bad.toml:4: unknown key 'limits.max_filter'"},
    {"unknown top-level key", "prot = 9000\n", "bad.toml:1: unknown key 'prot'"},
    {"unknown section", "[metric]\nenabled = true\n", "bad.toml:1: unknown key 'metric'"},
    {"text for a number", "port = \"9000\"\n", "bad.toml:1: key 'port' must be an integer"},
    {"number for a text", "[info]\nname = 7\n", "bad.toml:2: key 'info.name' must be a string"},
    {"text for a switch", "[rules]\ndeletion = \"yes\"\n",
     "bad.toml:2: key 'rules.deletion' must be true or false"},
    {"a value for a section", "limits = 5\n", "bad.toml:1: key 'limits' must be a table"},
    {"port 0", "port = 0\n", "bad.toml:1: key 'port' is out of range (1 to 65535)"},
    {"port 65536", "port = 65536\n", "bad.toml:1: key 'port' is out of range (1 to 65535)"},
    {"filters past the compiled array", "[limits]\nmax_filters = 11\n",
     "bad.toml:2: key 'limits.max_filters' is out of range (1 to 10)"},
    {"message size past the compiled bound", "[limits]\nmax_message_length = 131073\n",
     "bad.toml:2: key 'limits.max_message_length' is out of range (1024 to 131072)"},
    {"pubkey too short", "[info]\npubkey = \"abcd\"\n",
     "bad.toml:2: key 'info.pubkey' must be 64 lowercase hex characters"},
    {"pubkey not hex",
     "[info]\npubkey = \"g"
     "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"\n",
     "bad.toml:2: key 'info.pubkey' must be 64 lowercase hex characters"},
    {"unknown log level", "[log]\nlevel = \"debug\"\n",
     "bad.toml:2: key 'log.level' must be one of info, success, warning, error"},
    {"default above maximum", "[limits]\nmax_limit = 100\ndefault_limit = 200\n",
     "bad.toml:3: key 'limits.default_limit' is out of range (at most limits.max_limit)"},
    {"first fault by line", "[rules]\ncount = 1\n[limits]\nzzz = 1\n",
     "bad.toml:2: key 'rules.count' must be true or false"},
    {"pubkeys that are not strings", "[policy]\nallow_pubkeys = [1]\n",
     "bad.toml:2: key 'policy.allow_pubkeys' must be a list of strings"},
    {"a short pubkey in a list", "[policy]\ndeny_pubkeys = [\"ab\"]\n",
     "bad.toml:2: key 'policy.deny_pubkeys' must hold 64 lowercase hex characters in each "
     "string, not 'ab'"},
    {"kinds that are not a list", "[policy]\nallow_kinds = 1\n",
     "bad.toml:2: key 'policy.allow_kinds' must be a list of integers"},
    {"a kind past 65535", "[policy]\ndeny_kinds = [1, 65536]\n",
     "bad.toml:2: key 'policy.deny_kinds' holds a value out of range (0 to 65535)"},
    {"difficulty past 256", "[policy]\nmin_pow_difficulty = 257\n",
     "bad.toml:2: key 'policy.min_pow_difficulty' is out of range (0 to 256)"},
    {"a proxy named by host", "[rate_limits]\ntrusted_proxies = [\"proxy.local\"]\n",
     "bad.toml:2: key 'rate_limits.trusted_proxies' must hold an address or a CIDR block in "
     "each string, not 'proxy.local'"},
    {"a negative rate", "[rate_limits]\nevents_per_minute = -1\n",
     "bad.toml:2: key 'rate_limits.events_per_minute' is out of range (0 to 1000000)"},
    {"not TOML", "port = [\n", "bad.toml:1: Error while parsing array: encountered end-of-file"},
    {"missing file", "", "bad.toml: cannot read the file"},
};

// All cases share one prepared directory, and the relay is run to its exit for each of them
// instead of being started as a server.
TEST(ConfigFile, FaultyFileStopsTheStartWithOneLine) {
    relay_process relay;
    ASSERT_TRUE(relay.prepare());
    for (const auto& c : BAD_FILE_CASES) {
        SCOPED_TRACE(c.name);
        // The file of the case before must go, or the missing-file case would find it and report
        // that file's fault instead. For the first case there is nothing to remove, and the result
        // is ignored.
        std::remove((relay.dir + "/bad.toml").c_str());
        if (c.file[0] != '\0') write_file(relay.dir + "/bad.toml", c.file);
        std::string out;
        // The name is relative, and the expected lines repeat it in that form without the
        // directory.
        EXPECT_EQ(run_relay_to_exit(relay.dir, {"--config", "bad.toml"}, &out), 1);
        // Only this line: no banner, nothing opened or served.
        EXPECT_EQ(out, ERR + c.line + "\n");
    }
}

// The misspelt key is the evidence: its error line can appear only if ostrel.toml was found and
// read with no option naming it.
TEST(ConfigFile, FileInTheWorkingDirectoryIsReadWithoutConfig) {
    relay_process relay;
    ASSERT_TRUE(relay.prepare());
    write_file(relay.dir + "/ostrel.toml", "[limits]\nmax_filterz = 1\n");
    std::string out;
    EXPECT_EQ(run_relay_to_exit(relay.dir, {}, &out), 1);
    EXPECT_EQ(out, ERR + "ostrel.toml:2: unknown key 'limits.max_filterz'\n");
}

// Owns the parsed tree for the length of a test. Text that does not parse leaves root null, which
// cJSON_Delete accepts. Copying is disabled because two owners would free the same tree. Items
// looked up in root are borrowed and end with this object.
struct json_doc {
    cJSON* root;
    explicit json_doc(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
    ~json_doc() { cJSON_Delete(root); }
    json_doc(const json_doc&) = delete;
    json_doc& operator=(const json_doc&) = delete;
};

// The cJSON lookups and type checks accept null, so a missing object, a missing member and a
// member that is no string all give "<absent>", which shows up in the failed comparison instead of
// crashing the test.
std::string text_member(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "<absent>";
}

// Works like text_member with -1 as the mark for absent, a value none of the expected limits has.
// If the whole limitation object were missing, each limit would read -1.
double number_member(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

// The Accept header is what asks for the information document on the port that also serves
// WebSocket clients. The body is returned without a look at the status, so callers find out by
// parsing it.
std::string information_document(int port) {
    http_request_t request;
    request.headers = {{"Accept", "application/nostr+json"}};
    return http_fetch(port, request).body;
}

// The limits are small enough to be reached with a few messages, and default_limit (2) differs
// from max_limit (3) so that a count of returned events tells which of the two was applied.
// max_message_length lies inside its allowed range of 1024 to 131072, and count is switched off so
// that the list of NIPs changes.
constexpr const char* IDENTITY_FILE =
    "[info]\n"
    "name = \"Harbour relay\"\n"
    "description = \"Events of the harbour club\"\n"
    "pubkey = \""
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    "\"\n"
    "contact = \"mailto:ops@example.org\"\n"
    "icon = \"https://example.org/icon.png\"\n"
    "privacy_policy = \"https://example.org/privacy\"\n"
    "[limits]\n"
    "max_subscriptions = 2\n"
    "max_filters = 3\n"
    "default_limit = 2\n"
    "max_limit = 3\n"
    "max_message_length = 4096\n"
    "[rules]\n"
    "count = false\n";

// Starts the relay itself, because the file has to be written after prepare, when relay.dir can be
// used, and before start, when the relay reads it.
struct ConfiguredRelay : relay_test {
    bool start_in_setup() const override { return false; }
    void SetUp() override {
        ASSERT_TRUE(relay.prepare());
        write_file(relay.dir + "/relay.toml", IDENTITY_FILE);
        relay.options = {"--config", "relay.toml"};
        ASSERT_TRUE(relay.start()) << relay.output();
    }
};

TEST_F(ConfiguredRelay, InformationDocumentShowsTheFile) {
    json_doc doc(information_document(relay.port));
    ASSERT_NE(doc.root, nullptr);
    EXPECT_EQ(text_member(doc.root, "name"), "Harbour relay");
    EXPECT_EQ(text_member(doc.root, "description"), "Events of the harbour club");
    EXPECT_EQ(text_member(doc.root, "pubkey"), PUBKEY);
    EXPECT_EQ(text_member(doc.root, "contact"), "mailto:ops@example.org");
    EXPECT_EQ(text_member(doc.root, "icon"), "https://example.org/icon.png");
    EXPECT_EQ(text_member(doc.root, "privacy_policy"), "https://example.org/privacy");
    EXPECT_EQ(text_member(doc.root, "banner"), "<absent>");  // empty members are left out
    // A borrowed pointer into the tree that doc owns. If the member is absent it is null, and
    // number_member then gives -1.
    const cJSON* limits = cJSON_GetObjectItemCaseSensitive(doc.root, "limitation");
    EXPECT_EQ(number_member(limits, "max_subscriptions"), 2);
    EXPECT_EQ(number_member(limits, "max_filters"), 3);
    EXPECT_EQ(number_member(limits, "default_limit"), 2);
    EXPECT_EQ(number_member(limits, "max_limit"), 3);
    EXPECT_EQ(number_member(limits, "max_message_length"), 4096);
    // COUNT is off in the file, so NIP-45 is not listed: NIP-1, 11 and 77.
    const cJSON* nips = cJSON_GetObjectItemCaseSensitive(doc.root, "supported_nips");
    ASSERT_TRUE(cJSON_IsArray(nips));
    EXPECT_EQ(cJSON_GetArraySize(nips), 3);
}

// The steps build on each other over one connection: the events are stored before the first REQ is
// open, and the two REQs that test the limits are also the ones that use up max_subscriptions.
TEST_F(ConfiguredRelay, LimitsOfTheFileAreInForce) {
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    const test_signer_t signer = make_test_signer(7);
    for (int i = 0; i < 5; ++i) {
        test_event_t event;
        // The id of an event is a hash over its fields, created_at included, so the changing time
        // makes five different events. With equal fields they would share one id and count as one.
        event.created_at = 1700000000 + i;
        ASSERT_TRUE(publish_event(client, sign_test_event(signer, event)).accepted);
    }
    // Five events match and the filter sets no limit, so an answer of 2 can come only from
    // default_limit.
    auto ids = request_stored_ids(client, "default", "{}");
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->size(), 2u);  // default_limit
    // Both the requested 100 and the five stored events exceed 3, so an answer of 3 can come only
    // from the cap.
    ids = request_stored_ids(client, "capped", "{\"limit\":100}");
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->size(), 3u);  // max_limit
    // Two subscriptions are open; a third is refused.
    ASSERT_TRUE(client.send_text("[\"REQ\",\"third\",{}]"));
    const auto closed = client.read();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(*closed, "[\"CLOSED\", \"third\", \"error: too many subscriptions\"]");
    // An event past the file's message size, and its reason naming that size.
    test_event_t large;
    // The content alone passes 4096 bytes but stays far below the compiled bound of 131072, so the
    // refusal must come from the limit in the file.
    large.content = std::string(5000, 'x');
    const ok_reply_t reply = publish_event(client, sign_test_event(signer, large));
    ASSERT_TRUE(reply.received);
    EXPECT_FALSE(reply.accepted);
    EXPECT_EQ(reply.message, "invalid: event is larger than 4096 bytes");
}

TEST(ConfigFile, CommandLineOverridesTheFile) {
    relay_process relay;
    ASSERT_TRUE(relay.prepare());
    // The file's port, address and database would all fail: none is used.
    write_file(relay.dir + "/relay.toml",
               "port = 1\nbind = \"192.0.2.1\"\ndatabase = \"missing/dir/x.db\"\n");
    const int port = find_free_port();
    // Each of the three options answers one key of the file: -p for port, --bind for bind and --db
    // for database.
    ASSERT_TRUE(relay.start({"--config", "relay.toml", "-p", std::to_string(port), "--bind",
                             "127.0.0.1", "--db", "db/ostrel.db"}))
        << relay.output();
    relay.port = port;
    // One search covers two overrides, since the line holds both the address and the port in use.
    EXPECT_NE(relay.output().find("listening on ws://127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    EXPECT_TRUE(serves_a_new_client(port));
    EXPECT_EQ(relay.stop(SIGINT), 0);
}

}  // namespace
