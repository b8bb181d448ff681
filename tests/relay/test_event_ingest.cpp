// Ingestion against a real database file: which events are stored, with which columns, OK
// message and log lines, and which are refused.
#include <gtest/gtest.h>
#include <nostr_common.h>
#include <sqlite3.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "event_signer.h"
#include "events/event_verify.h"
#include "handles.h"
#include "relay_process.h"
#include "sqlite_fixture.h"
#include "store/database.h"
#include "store/event_ingest.h"
#include "store/service_pass.h"
#include "store/statement_cache.h"
#include "test_json.h"

namespace {

// Events are signed as JSON text, changed member by member where a refusal is wanted, and handed
// to handle_event_message with stdout captured, so that return code, OK message and log can be
// compared together. The fixture opens g_db on a new file with the schema applied, while the
// checks read that file by its path. Cached statements are tied to g_db, so they are finalized
// before it is closed or replaced. The larger case tables hold function pointers instead of
// finished events, so signing happens while a test runs and not during static initialisation.
const std::string INFO = "\033[34m[INFO]\033[0m ";
const std::string SUCCESS = "\033[32m[SUCCESS]\033[0m ";
const std::string WARNING = "\033[33m[WARNING]\033[0m ";
const std::string ERROR = "\033[31m[ERROR]\033[0m ";

// Made on the first call and kept, so the cases share one key and expected rows can name its
// pubkey.
const test_signer_t& alice() {
    static const test_signer_t signer = make_test_signer(1);
    return signer;
}
// A second key, for events whose pubkey and signature must not belong together.
const test_signer_t& bob() {
    static const test_signer_t signer = make_test_signer(2);
    return signer;
}

// Called without an argument it signs the same default event each time, so an id taken from one
// call fits the event returned by another. Several refusal cases rely on this.
std::string signed_event(test_event_t event = {}) { return sign_test_event(alice(), event); }

// Adds the quotes and escapes nothing, so the text must hold no quote, backslash or control
// character. Callers pass ids, keys and signatures.
std::string json_string(const std::string& text) { return "\"" + text + "\""; }

// The id with its character at index changed to another hex digit.
std::string with_id_char_changed(const std::string& event_json, size_t index) {
    // A 0 becomes 1 and any other digit becomes 0, so the id does change yet stays 64 lowercase
    // hex characters. The event then passes the check of the id's form and fails only when the id
    // is compared.
    std::string id = json_string_member(event_json, "id");
    id[index] = id[index] == '0' ? '1' : '0';
    return json_with_member(event_json, "id", json_string(id).c_str());
}

// Flips the lowest bit of the last hex digit: '6' becomes '7', and 'c' is 12, 12 ^ 1 is 13, which
// gives 'd'. Length and alphabet stay valid, so the refusal has to come from the signature check
// itself. The sig must have its full 128 characters for index 127 to exist.
std::string with_sig_bit_flipped(const std::string& event_json) {
    std::string sig = json_string_member(event_json, "sig");
    sig[127] = "0123456789abcdef"[(sig[127] <= '9' ? sig[127] - '0' : sig[127] - 'a' + 10) ^ 1];
    return json_with_member(event_json, "sig", json_string(sig).c_str());
}

// What one call gave back: its return code, the OK message it set, and all it wrote to stdout,
// colour codes included.
struct ingest_result_t {
    int rc;
    std::string ok;
    std::string log;
};

ingest_result_t ingest(const std::string& event_json) {
    json_ptr event(cJSON_Parse(event_json.c_str()));
    EXPECT_NE(event, nullptr) << event_json;
    // A message that the handler left alone would show as "unset" and could not pass for the empty
    // message of a stored event.
    const char* ok = "unset";
    testing::internal::CaptureStdout();
    const int rc = handle_event_message(event.get(), &ok);
    // The message is copied into a string here, before the parsed event is freed at the end of the
    // function.
    return {rc, ok, testing::internal::GetCapturedStdout()};
}

// Gives each test a database file of its own, with the global g_db open on it. SetUp and TearDown
// may also be called in the middle of a test to start again on a new file.
class EventIngest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        db_path_ = dir_ + "/ostrel.db";
        // The schema goes in by path before g_db is opened, so the connection under test starts on
        // a finished file.
        ASSERT_TRUE(apply_schema(db_path_));
        ASSERT_EQ(sqlite3_open(db_path_.c_str(), &g_db), SQLITE_OK);
        ASSERT_EQ(nostr_init(), 0);
    }
    void TearDown() override {
        // sqlite3_close answers SQLITE_BUSY and leaves the connection open while prepared
        // statements remain, so the cache is emptied first. A test may have closed g_db and set it
        // to null already; sqlite3_close does nothing with null.
        finalize_cached_statements();
        sqlite3_close(g_db);
        g_db = nullptr;
        nostr_cleanup();
    }
    std::string rows() const { return sql_value(db_path_, "SELECT count(*) FROM events"); }
    // pubkey, created_at, kind, event_type, content, sig, tags of the row with the event's id.
    std::vector<std::string> stored(const std::string& event_json) const {
        // The id is pasted into the SQL text, so it must be plain hex. Unless exactly one row is
        // found the result is an empty vector, so callers check for seven columns before they
        // index it, or compare with empty where no row is wanted.
        const sql_rows_t found =
            sql_query(db_path_,
                      "SELECT pubkey, created_at, kind, event_type, content, sig, tags FROM events"
                      " WHERE id = '" +
                          json_string_member(event_json, "id") + "'");
        return found.size() == 1 ? found[0] : std::vector<std::string>{};
    }

    std::string dir_;
    std::string db_path_;
};

TEST(ClassifyEventKind, BoundariesOfEveryClass) {
    struct kind_case_t {
        int32_t kind;
        event_type_t type;
        const char* name;
    };
    // Values stand on both sides of a class edge, such as 9999 regular and 10000 replaceable.
    // Kinds 0 and 3 are replaceable although 1, 2 and 4 are regular, and 45 and 999 are the two
    // ends of a gap that has no class.
    constexpr kind_case_t cases[] = {
        {INT32_MIN, EVENT_TYPE_UNKNOWN, "unknown"},
        {-1, EVENT_TYPE_UNKNOWN, "unknown"},
        {0, EVENT_TYPE_REPLACEABLE, "replaceable"},
        {1, EVENT_TYPE_REGULAR, "regular"},
        {2, EVENT_TYPE_REGULAR, "regular"},
        {3, EVENT_TYPE_REPLACEABLE, "replaceable"},
        {4, EVENT_TYPE_REGULAR, "regular"},
        {44, EVENT_TYPE_REGULAR, "regular"},
        {45, EVENT_TYPE_UNKNOWN, "unknown"},
        {999, EVENT_TYPE_UNKNOWN, "unknown"},
        {1000, EVENT_TYPE_REGULAR, "regular"},
        {9999, EVENT_TYPE_REGULAR, "regular"},
        {10000, EVENT_TYPE_REPLACEABLE, "replaceable"},
        {19999, EVENT_TYPE_REPLACEABLE, "replaceable"},
        {20000, EVENT_TYPE_EPHEMERAL, "ephemeral"},
        {29999, EVENT_TYPE_EPHEMERAL, "ephemeral"},
        {30000, EVENT_TYPE_ADDRESSABLE, "addressable"},
        {39999, EVENT_TYPE_ADDRESSABLE, "addressable"},
        {40000, EVENT_TYPE_UNKNOWN, "unknown"},
        {INT32_MAX, EVENT_TYPE_UNKNOWN, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(classify_event_kind(c.kind), c.type);
        EXPECT_STREQ(event_type_to_string(classify_event_kind(c.kind)), c.name);
    }
    // The name lookup has to cope with any number cast to the enum, so 5 and -1 must still give a
    // string.
    EXPECT_STREQ(event_type_to_string(static_cast<event_type_t>(5)), "unknown");
    EXPECT_STREQ(event_type_to_string(static_cast<event_type_t>(-1)), "unknown");
}

// An event that must be accepted and the columns its row must then hold. Numbers are given as text
// because the query helper returns text. make is a plain function pointer, so the lambdas capture
// nothing.
struct stored_case_t {
    const char* name;
    std::string (*make)();
    const char* created_at;
    const char* kind;
    const char* event_type;
    const char* tags;  // the stored text
    const char* content = "hello";
};

// The class of a kind does not decide whether the event is stored: ephemeral and unknown kinds get
// rows like the others. Tags that are absent or no array are stored as [], the same value they are
// verified against.
const stored_case_t STORED_CASES[] = {
    {"kind 1", [] { return signed_event(); }, "1700000000", "1", "regular", "[]"},
    {"kind 0", [] { return signed_event({.kind = 0}); }, "1700000000", "0", "replaceable", "[]"},
    {"kind 20000", [] { return signed_event({.kind = 20000}); }, "1700000000", "20000", "ephemeral",
     "[]"},
    {"kind 39999", [] { return signed_event({.kind = 39999}); }, "1700000000", "39999",
     "addressable", "[]"},
    {"kind 40000", [] { return signed_event({.kind = 40000}); }, "1700000000", "40000", "unknown",
     "[]"},
    {"kind -1", [] { return signed_event({.kind = -1}); }, "1700000000", "-1", "unknown", "[]"},
    {"created_at past 2^32", [] { return signed_event({.created_at = 4294967296}); }, "4294967296",
     "1", "regular", "[]"},
    {"tags absent, verified against []", [] { return signed_event({.tags = ""}); }, "1700000000",
     "1", "regular", "[]"},
    {"tags a string, verified against []", [] { return signed_event({.tags = "\"e\""}); },
     "1700000000", "1", "regular", "[]"},
    {"tags printed by the formatted printer",
     [] { return signed_event({.tags = "[[\"e\",\"ab\",\"wss://r/\"],[\"t\",\"x\"]]"}); },
     "1700000000", "1", "regular", "[[\"e\", \"ab\", \"wss://r/\"], [\"t\", \"x\"]]"},
    {"member names in capitals",
     [] {
         // Only the quoted names change, each for one of equal length, so the signed values stay
         // intact. The event is accepted only if members are looked up without regard to case. Its
         // id is that of the plain kind 1 case, which makes it a duplicate by the time it runs.
         std::string e = signed_event();
         for (const char* name : {"\"id\"", "\"pubkey\"", "\"sig\"", "\"content\""}) {
             std::string upper = name;
             for (char& c : upper) c = static_cast<char>(std::toupper(c));
             e.replace(e.find(name), upper.size(), upper);
         }
         return e;
     },
     "1700000000", "1", "regular", "[]"},
    {"first of two content members counts",
     [] {
         // Id and signature cover "first". The second content is put in by cutting off the closing
         // brace and appending, so the event verifies only if the first member is the one read.
         std::string e = signed_event({.content = "first"});
         return e.substr(0, e.size() - 1) + ",\"content\":\"second\"}";
     },
     "1700000000", "1", "regular", "[]", "first"},
    // Out-of-range numbers saturate and are verified as the integers that are stored.
    {"created_at above int64 saturates",
     [] {
         // Signed over 9223372036854775807, the largest int64, while the JSON says 1e30. The id
         // matches only if the number is clamped before the serialisation is rebuilt, and the row
         // must hold that clamped value too.
         const test_event_t e{.created_at = 1};
         const std::string text =
             "[0,\"" + alice().pubkey + "\",9223372036854775807,1,[],\"hello\"]";
         return json_with_member(sign_test_event_over(alice(), e, text), "created_at", "1e30");
     },
     "9223372036854775807", "1", "regular", "[]"},
    {"kind below int32 saturates",
     [] {
         // The same for kind: -5e12 is clamped to -2147483648, the lowest int32, which is the
         // number signed here, and that kind classifies as unknown.
         const test_event_t e{.kind = 1};
         const std::string text =
             "[0,\"" + alice().pubkey + "\",1700000000,-2147483648,[],\"hello\"]";
         return json_with_member(sign_test_event_over(alice(), e, text), "kind", "-5e12");
     },
     "1700000000", "-2147483648", "unknown", "[]"},
    {"fractional created_at truncates",
     [] { return json_with_member(signed_event(), "created_at", "1700000000.75"); }, "1700000000",
     "1", "regular", "[]"},
};

TEST_F(EventIngest, ValidEventsAreStoredOnceWithTheirColumns) {
    std::set<std::string> ids;  // several cases sign the same serialisation
    for (const auto& c : STORED_CASES) {
        SCOPED_TRACE(c.name);
        const std::string event = c.make();
        // insert reports false for an id seen in an earlier case, and the expected answer then
        // turns from stored to duplicate. The row is checked either way.
        const bool first = ids.insert(json_string_member(event, "id")).second;
        const ingest_result_t result = ingest(event);
        EXPECT_EQ(result.rc, first ? INGEST_STORED : INGEST_DUPLICATE) << result.log;
        EXPECT_EQ(result.ok, first ? "" : "duplicate: already have this event");
        const std::vector<std::string> row = stored(event);
        ASSERT_EQ(row.size(), 7u);
        EXPECT_EQ(row[0], alice().pubkey);
        EXPECT_EQ(row[1], c.created_at);
        EXPECT_EQ(row[2], c.kind);
        EXPECT_EQ(row[3], c.event_type);
        EXPECT_EQ(row[4], c.content);
        // For a duplicate the row was written by an earlier case, so this also needs the signer to
        // give the same signature when it signs the same event twice.
        EXPECT_EQ(row[5], json_string_member(event, "sig"));
        EXPECT_EQ(row[6], c.tags);
    }
    // One row for each distinct id: the duplicates have added none.
    EXPECT_EQ(rows(), std::to_string(ids.size()));
}

// Content that a serialiser can get wrong, stored byte for byte.
TEST_F(EventIngest, ContentIsVerifiedAndStoredVerbatim) {
    struct content_case_t {
        const char* name;
        std::string content;
        bool nip01_form;  // signed over NIP-01's serialisation (controls verbatim)
    };
    // The two control character cases have the same content but are signed over different texts,
    // and both must verify. The DEL literal is split because \x7fb would be read as one longer hex
    // escape.
    const content_case_t cases[] = {
        {"quotes and backslashes", "say \"hi\" \\o/ \\\\", false},
        {"new lines and tabs", "line 1\nline 2\r\n\tend\b\f", false},
        {"emoji and other scripts", "\xf0\x9f\x98\x80 \xe6\x97\xa5\xe6\x9c\xac \xe2\x80\xa8",
         false},
        {"control characters, client form", "bell\x07 esc\x1b[0m unit\x1f", false},
        {"control characters, NIP-01 form", "bell\x07 esc\x1b[0m unit\x1f", true},
        {"DEL is never escaped",
         "a\x7f"
         "b",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test_event_t wanted{.content = c.content};
        std::string event = sign_test_event(alice(), wanted);
        if (c.nip01_form) {
            // The content goes between the quotes as raw bytes. That is right only for content
            // without characters NIP-01 does escape, such as quotes, backslashes and line feeds,
            // so those cases leave nip01_form false.
            std::string text =
                "[0,\"" + alice().pubkey + "\",1700000000,1,[],\"" + c.content + "\"]";
            event = sign_test_event_over(alice(), wanted, text);
        }
        const ingest_result_t result = ingest(event);
        EXPECT_EQ(result.rc, 0) << result.log;
        const std::vector<std::string> row = stored(event);
        ASSERT_EQ(row.size(), 7u);
        EXPECT_EQ(row[4], c.content);
    }
}

// An event that must be refused and the OK message it must get. A null log leaves the wording of
// the error line unchecked, though there must still be exactly one.
struct refused_case_t {
    const char* name;
    std::string (*make)();
    const char* ok;
    const char* log;  // the ERROR line
};

// Many of these events have more than one thing wrong, so the expected message also fixes the
// order of the checks. A malformed id, pubkey or sig is named as such before any hash or signature
// is compared, and an absent member gets a message of its own.
const refused_case_t REFUSED_CASES[] = {
    {"id off by its last character", [] { return with_id_char_changed(signed_event(), 63); },
     "invalid: event id does not match",
     "Event verification failed (invalid: event id does not match)"},
    {"id off by its first character", [] { return with_id_char_changed(signed_event(), 0); },
     "invalid: event id does not match", nullptr},
    {"id in upper case",
     [] {
         std::string id = json_string_member(signed_event(), "id");
         for (char& c : id) c = static_cast<char>(std::toupper(c));
         return json_with_member(signed_event(), "id", json_string(id).c_str());
     },
     "invalid: id must be 64 lowercase hex characters", nullptr},
    {"id of 63 characters",
     [] {
         return json_with_member(
             signed_event(), "id",
             json_string(json_string_member(signed_event(), "id").substr(1)).c_str());
     },
     "invalid: id must be 64 lowercase hex characters", nullptr},
    {"signature of another event",
     [] {
         // A well-formed signature by the same key, but over the id of a kind 2 event. The id
         // still matches here, so only the signature check can refuse it.
         return json_with_member(
             signed_event(), "sig",
             json_string(json_string_member(signed_event({.kind = 2}), "sig")).c_str());
     },
     "invalid: bad signature", "Event verification failed (invalid: bad signature)"},
    {"signature with one bit flipped", [] { return with_sig_bit_flipped(signed_event()); },
     "invalid: bad signature", nullptr},
    {"another signer's pubkey",
     [] { return json_with_member(signed_event(), "pubkey", json_string(bob().pubkey).c_str()); },
     "invalid: event id does not match", nullptr},
    {"signed by another key over this pubkey",
     [] {
         // Bob's secret key with Alice's pubkey written over his own. The id is hashed over the
         // pubkey shown and so matches, which leaves the signature as the only thing wrong.
         test_signer_t forger = bob();
         forger.pubkey = alice().pubkey;
         return sign_test_event(forger, {});
     },
     "invalid: bad signature", nullptr},
    {"pubkey not on the curve",
     [] {
         // The id no longer matches either, because it is hashed over the pubkey. The message
         // expected here shows that the key is tested for validity before the ids are compared.
         return json_with_member(signed_event(), "pubkey",
                                 json_string(off_curve_pubkey_hex()).c_str());
     },
     "invalid: pubkey is not a valid public key", nullptr},
    {"pubkey in upper case",
     [] {
         std::string pk = alice().pubkey;
         for (char& c : pk) c = static_cast<char>(std::toupper(c));
         return json_with_member(signed_event(), "pubkey", json_string(pk).c_str());
     },
     "invalid: pubkey must be 64 lowercase hex characters", nullptr},
    {"pubkey of 65 characters",
     [] {
         return json_with_member(signed_event(), "pubkey",
                                 json_string(alice().pubkey + "0").c_str());
     },
     "invalid: pubkey must be 64 lowercase hex characters", nullptr},
    {"sig of 127 characters",
     [] {
         return json_with_member(
             signed_event(), "sig",
             json_string(json_string_member(signed_event(), "sig").substr(1)).c_str());
     },
     "invalid: sig must be 128 lowercase hex characters", nullptr},
    {"sig with a non-hex character",
     [] {
         std::string sig = json_string_member(signed_event(), "sig");
         // One letter past the hex digits, with the length still 128, so only the check of the
         // characters can catch it.
         sig[64] = 'g';
         return json_with_member(signed_event(), "sig", json_string(sig).c_str());
     },
     "invalid: sig must be 128 lowercase hex characters", nullptr},
    {"created_at a string",
     [] { return json_with_member(signed_event(), "created_at", "\"1700000000\""); },
     "invalid: created_at must be a number", nullptr},
    {"kind a string", [] { return json_with_member(signed_event(), "kind", "\"1\""); },
     "invalid: kind must be a number", nullptr},
    {"content a number", [] { return json_with_member(signed_event(), "content", "5"); },
     "invalid: content must be a string", nullptr},
    {"content null", [] { return json_with_member(signed_event(), "content", "null"); },
     "invalid: content must be a string", nullptr},
    {"control character signed with upper-case hex escape",
     [] {
         const test_event_t e{.content = "a\x01"};
         const std::string text = "[0,\"" + alice().pubkey + "\",1700000000,1,[],\"a\\u001F\"]";
         return sign_test_event_over(alice(), e, text);
     },
     "invalid: event id does not match", nullptr},
    {"tags a string, signed over the string",
     [] {
         // Tags that are no array are verified as [], so an id hashed over the string "e" cannot
         // match. The accepted counterpart in STORED_CASES carries the same tags but is signed
         // over [].
         const test_event_t e{.tags = "\"e\""};
         const std::string text = "[0,\"" + alice().pubkey + "\",1700000000,1,\"e\",\"hello\"]";
         return sign_test_event_over(alice(), e, text);
     },
     "invalid: event id does not match", nullptr},
    {"fractional kind signed as written",
     [] {
         // The serialisation is rebuilt with an integer kind, so an id hashed over 1.5 cannot
         // match, even though the JSON says 1.5 as well.
         const test_event_t e{};
         const std::string text = "[0,\"" + alice().pubkey + "\",1700000000,1.5,[],\"hello\"]";
         return json_with_member(sign_test_event_over(alice(), e, text), "kind", "1.5");
     },
     "invalid: event id does not match", nullptr},
    {"no pubkey", [] { return json_with_member(signed_event(), "pubkey", nullptr); },
     "invalid: missing pubkey", "Event refused (invalid: missing pubkey)"},
    {"no created_at", [] { return json_with_member(signed_event(), "created_at", nullptr); },
     "invalid: missing created_at", "Event refused (invalid: missing created_at)"},
    {"no kind", [] { return json_with_member(signed_event(), "kind", nullptr); },
     "invalid: missing kind", "Event refused (invalid: missing kind)"},
    {"no content", [] { return json_with_member(signed_event(), "content", nullptr); },
     "invalid: missing content", "Event refused (invalid: missing content)"},
    {"no sig", [] { return json_with_member(signed_event(), "sig", nullptr); },
     "invalid: missing sig", "Event refused (invalid: missing sig)"},
    // The first member missing in the order id, pubkey, created_at, kind, content, sig.
    {"only an id", [] { return "{\"id\":\"" + json_string_member(signed_event(), "id") + "\"}"; },
     "invalid: missing pubkey", "Event refused (invalid: missing pubkey)"},
    {"no kind and no sig",
     [] {
         // sig is taken out first, yet kind is the one named: the report follows the order of the
         // checks, not that of the removals.
         return json_with_member(json_with_member(signed_event(), "sig", nullptr), "kind", nullptr);
     },
     "invalid: missing kind", "Event refused (invalid: missing kind)"},
    {"no tags is no refusal of its own",
     [] { return json_with_member(signed_event({.tags = ""}), "sig", nullptr); },
     "invalid: missing sig", "Event refused (invalid: missing sig)"},
    {"no id", [] { return json_with_member(signed_event(), "id", nullptr); },
     "error: failed to store event", "Invalid event - no ID"},
    {"numeric id", [] { return json_with_member(signed_event(), "id", "12"); },
     "error: failed to store event", "Invalid event - no ID"},
};

TEST_F(EventIngest, RefusedEventsLeaveNoRowAndOneErrorLine) {
    for (const auto& c : REFUSED_CASES) {
        SCOPED_TRACE(c.name);
        const ingest_result_t result = ingest(c.make());
        EXPECT_EQ(result.rc, -1);
        EXPECT_EQ(result.ok, c.ok);
        // Exactly one, so a refusal is neither silent nor logged a second time by an outer layer.
        EXPECT_EQ(count_occurrences(result.log, ERROR), 1u) << result.log;
        if (c.log != nullptr) {
            EXPECT_NE(result.log.find(ERROR + c.log + "\n"), std::string::npos) << result.log;
        }
        EXPECT_EQ(result.log.find(SUCCESS), std::string::npos) << result.log;
    }
    // Counted once after all cases, which is enough because nothing in this test deletes rows: a
    // single event stored by mistake would still be here.
    EXPECT_EQ(rows(), "0");
}

TEST_F(EventIngest, StoredEventLogsItsThreeLines) {
    const ingest_result_t result = ingest(signed_event());
    // The whole log is compared, so an extra line or a changed order fails as well.
    EXPECT_EQ(result.log, INFO + "Handling EVENT message\n" + SUCCESS +
                              "Event stored in database\n" + SUCCESS +
                              "Event stored successfully\n");
}

// Outside a pass every event commits at once: a duplicate's original is always committed.
TEST_F(EventIngest, DuplicateIsAcceptedAsAlreadyStoredAndKeepsOneRow) {
    const std::string event = signed_event();
    ASSERT_EQ(ingest(event).rc, INGEST_STORED);
    const ingest_result_t again = ingest(event);
    EXPECT_EQ(again.rc, INGEST_DUPLICATE);
    EXPECT_EQ(again.ok, "duplicate: already have this event");
    // A repeat is a warning and not an error, and no success line follows it.
    EXPECT_EQ(again.log,
              INFO + "Handling EVENT message\n" + WARNING + "Event already exists in database\n");
    EXPECT_EQ(rows(), "1");
}

TEST_F(EventIngest, DatabaseFailuresRefuseTheEvent) {
    struct failure_case_t {
        const char* name;
        const char* sql;  // run on the file before the event
        bool read_only;   // reopen g_db read-only
        const char* log;
    };
    // The events table is missing when the insert is prepared, so that case fails there; the other
    // three get past preparing and fail when the insert runs. The row put in by the index case has
    // kind 1, the kind of the event that follows, so the two collide on kind while their ids
    // differ.
    const failure_case_t cases[] = {
        {"no events table", "DROP TABLE events", false, "Failed to prepare event insert statement"},
        {"read-only connection", nullptr, true,
         "Failed to insert event: attempt to write a readonly database"},
        // Only the uniqueness of the id makes a duplicate; any other constraint refuses.
        {"another unique column",
         "CREATE UNIQUE INDEX one_per_kind ON events (kind); "
         "INSERT INTO events (id, kind) VALUES ('other', 1)",
         false, "Failed to insert event: UNIQUE constraint failed: events.kind"},
        {"a trigger's constraint",
         "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'refused'); END",
         false, "Failed to insert event: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Run by hand so that each case gets a new file: a dropped table, an index or a trigger
        // must not reach the next case.
        TearDown();
        SetUp();
        if (c.sql != nullptr) {
            // Changes the file by path while g_db is open on it. SQLite notices a changed schema
            // by itself, so g_db needs no reopening here.
            ASSERT_TRUE(sql_exec(db_path_, c.sql));
        }
        if (c.read_only) {
            // Same order as in TearDown: statements first, then the connection they were prepared
            // on.
            finalize_cached_statements();
            sqlite3_close(g_db);
            ASSERT_EQ(sqlite3_open_v2(db_path_.c_str(), &g_db, SQLITE_OPEN_READONLY, nullptr),
                      SQLITE_OK);
        }
        const ingest_result_t result = ingest(signed_event());
        EXPECT_EQ(result.rc, -1);
        EXPECT_EQ(result.ok, "error: failed to store event");
        EXPECT_EQ(result.log, INFO + "Handling EVENT message\n" + ERROR + c.log + "\n");
    }
}

// The rows db/schema.sql derives from the stored tags text of a file it upgrades: the relay's
// own tag rows must be exactly these.
const char* const DERIVED_TAGS_SQL =
    "SELECT json_extract(t.value, '$[0]'), json_extract(t.value, '$[1]'), e.created_at, e.seq "
    "FROM events AS e, json_each(CASE WHEN json_valid(e.tags) AND json_type(e.tags) = 'array' "
    "THEN e.tags ELSE '[]' END) AS t WHERE t.type = 'array' "
    "AND json_type(t.value, '$[0]') = 'text' AND json_type(t.value, '$[1]') = 'text' "
    "ORDER BY e.seq, t.key";
// Ordering by rowid gives the order of insertion, while the derived rows are ordered by position
// in the tags array. Equal results therefore also show that tags are written in the event's own
// order.
const char* const WRITTEN_TAGS_SQL =
    "SELECT name, value, created_at, event_seq FROM event_tags ORDER BY event_seq, rowid";

TEST_F(EventIngest, TagRowsAreTheSelectableTagsAsTheSchemaDerivesThem) {
    struct tags_case_t {
        const char* name;
        const char* tags;  // the event's tags member; "" leaves it out
        size_t rows;
    };
    // A tag gets a row when it is an array whose first two elements are strings. Later elements
    // are ignored, so the "p" tag with a third element still counts. Repeats are kept, which gives
    // two rows for the repeated tag, and empty strings count as strings.
    const tags_case_t cases[] = {
        {"name and value", R"([["e","abc"],["p","def","wss://r"]])", 2},
        {"repeated tag", R"([["t","x"],["t","x"]])", 2},
        {"too short or not strings", R"([["t"],[],["t",5],[5,"x"],["t",null],"t",7])", 0},
        {"nested arrays", R"([["t",["x"]],[["t","x"]]])", 0},
        {"escapes and controls", R"([["t","a\"b\\c\nd\u0001e\/f"]])", 1},
        {"unicode", R"([["t","\u00e9\ud83d\ude00 日本"],["\u00e9","x"]])", 2},
        {"empty strings", R"([["",""]])", 1},
        {"tags absent", "", 0},
        {"tags not an array", R"({"t":["t","x"]})", 0},
    };
    int64_t created_at = 1700000000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_event_t event;
        event.tags = c.tags;
        // Incremented before use, so the first event is dated 1700000001. The last two cases are
        // both verified against [], and only this date gives them different ids.
        event.created_at = ++created_at;
        ASSERT_EQ(ingest(signed_event(event)).rc, 0);
        const sql_rows_t written = sql_query(db_path_, WRITTEN_TAGS_SQL);
        EXPECT_EQ(written, sql_query(db_path_, DERIVED_TAGS_SQL));
        // Two empty results would also compare equal, so the number of rows is checked separately.
        EXPECT_EQ(written.size(), c.rows);
        // Deleting an event must take its tag rows with it; this also empties both tables for the
        // next case.
        ASSERT_TRUE(sql_exec(db_path_, "DELETE FROM events"));
        EXPECT_EQ(sql_value(db_path_, "SELECT count(*) FROM event_tags"), "0");
    }
}

TEST_F(EventIngest, FileStillFillingTagsByTriggerGetsThemOnce) {
    // A file of schema version 1, not yet upgraded: its trigger writes the rows.
    ASSERT_TRUE(sql_exec(
        db_path_,
        "CREATE TRIGGER events_fill_tags AFTER INSERT ON events BEGIN "
        "INSERT INTO event_tags (name, value, created_at, event_seq) "
        "SELECT json_extract(t.value, '$[0]'), json_extract(t.value, '$[1]'), NEW.created_at, "
        "NEW.seq FROM json_each(NEW.tags) AS t; END"));
    test_event_t event;
    // This trigger copies whatever the array holds, without the filter of the derived query. Both
    // tags are pairs of strings, so the two agree here.
    event.tags = R"([["t","x"],["p","y"]])";
    ASSERT_EQ(ingest(signed_event(event)).rc, 0);
    EXPECT_EQ(sql_query(db_path_, WRITTEN_TAGS_SQL), sql_query(db_path_, DERIVED_TAGS_SQL));
    // Four rows would mean that trigger and relay had both written them.
    EXPECT_EQ(sql_value(db_path_, "SELECT count(*) FROM event_tags"), "2");
}

TEST_F(EventIngest, FailedTagRowTakesItsEventBack) {
    // Inside a pass the whole transaction goes, with the events stored before it in the pass.
    ASSERT_TRUE(sql_exec(db_path_,
                         "CREATE TRIGGER refuse_tag BEFORE INSERT ON event_tags WHEN "
                         "NEW.value = 'refused' BEGIN SELECT RAISE(ABORT, 'no such tag'); END"));
    test_event_t refused;
    // The good tag comes first, so one tag row can already be in place when the second is refused.
    // That row has to go too, which the count of 'fine' checks below.
    refused.tags = R"([["t","fine"],["t","refused"]])";
    for (const bool in_pass : {false, true}) {
        SCOPED_TRACE(in_pass ? "in a service pass" : "on its own");
        if (in_pass) service_pass_begin();
        test_event_t before;
        // A different date in each round gives the earlier event a new id, so the second round
        // does not depend on what the first one stored.
        before.created_at = in_pass ? 1700000001 : 1700000002;
        before.tags = R"([["t","before"]])";
        ASSERT_EQ(ingest(signed_event(before)).rc, 0);
        const ingest_result_t result = ingest(signed_event(refused));
        EXPECT_EQ(result.rc, -1);
        EXPECT_EQ(result.ok, "error: failed to store event");
        EXPECT_EQ(result.log, INFO + "Handling EVENT message\n" + ERROR +
                                  "Failed to insert event: no such tag\n");
        // The pass has to end before the checks, since they read the file by path and see only
        // what is committed.
        if (in_pass) service_pass_end();
        EXPECT_EQ(stored(signed_event(refused)), std::vector<std::string>{});
        // On its own the earlier event was already committed and stays, so empty() is false. In a
        // pass it shared the transaction that was rolled back, so empty() is true. Its OK had been
        // 0 in both rounds.
        EXPECT_EQ(stored(signed_event(before)).empty(), in_pass);
        EXPECT_EQ(sql_query(db_path_, WRITTEN_TAGS_SQL), sql_query(db_path_, DERIVED_TAGS_SQL));
        EXPECT_EQ(sql_value(db_path_, "SELECT count(*) FROM event_tags WHERE value = 'fine'"), "0");
        ASSERT_TRUE(sql_exec(db_path_, "DELETE FROM events"));
    }
}

TEST_F(EventIngest, NoDatabaseOrNoEventIsRefusedSilently) {
    json_ptr event(cJSON_Parse(signed_event().c_str()));
    const char* ok = nullptr;
    testing::internal::CaptureStdout();
    // The null event is tried while the database is open, and a real event once it is closed, so
    // each cause is met alone.
    EXPECT_EQ(store_event(nullptr, &ok), -1);
    finalize_cached_statements();
    sqlite3_close(g_db);
    // Set to null so that store_event sees there is no database and TearDown does not close the
    // same connection twice.
    g_db = nullptr;
    EXPECT_EQ(store_event(event.get(), &ok), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(ok, "error: failed to store event");
}

// verify_event alone: the same verdicts without a database, and never a log line.
TEST_F(EventIngest, VerifyEventLogsNothing) {
    json_ptr good(cJSON_Parse(signed_event().c_str()));
    json_ptr bad(cJSON_Parse(with_sig_bit_flipped(signed_event()).c_str()));
    const char* reason = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(verify_event(good.get(), &reason), 0);
    EXPECT_EQ(verify_event(bad.get(), &reason), -1);
    EXPECT_STREQ(reason, "invalid: bad signature");
    // The reason argument may be left out, and a null event is refused rather than read.
    EXPECT_EQ(verify_event(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
