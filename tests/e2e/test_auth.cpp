// Client authentication through the real relay: the challenge, AUTH events wrong in exactly one
// field each refused with the field named and right ones accepted, the challenge kept back
// until needed, writes only after AUTH, protected events only from their author, several
// pubkeys on one connection, the configuration's faults and the information document. With
// every setting off AUTH is not answered at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "http_test_client.h"
#include "sqlite_fixture.h"
#include "test_auth_helpers.h"

namespace {

using namespace auth_test;

// The tests compare these texts whole, so a change of wording in the relay has to be made here
// too. The word before the colon is the machine-readable prefix of an OK message.
const std::string REASON_KIND = "invalid: an AUTH event must be of kind 22242";
const std::string REASON_TIME =
    "invalid: the AUTH event's created_at is more than 10 minutes from now";
const std::string REASON_CHALLENGE =
    "invalid: the AUTH event's challenge tag does not match this connection's challenge";
const std::string REASON_RELAY = "invalid: the AUTH event's relay tag does not name this relay";
const std::string REASON_WRITE =
    "auth-required: this relay only accepts events from authenticated clients";
const std::string REASON_PROTECTED_AUTH =
    "auth-required: this event is protected; authenticate as its author to publish it";
const std::string REASON_PROTECTED_OTHER =
    "restricted: this event is protected; only its author may publish it";

// Takes tags as raw JSON text and pastes nothing around it, so a caller passes the complete array,
// such as [["-"]] for a protected event.
std::string note(const test_signer_t& who, const std::string& content,
                 const std::string& tags = "[]") {
    test_event_t e;
    e.created_at = now();
    e.content = content;
    e.tags = tags;
    return sign_test_event(who, e);
}

// The condition goes into the SQL as it stands, so "1" counts the whole table. The count comes
// back as text, which is why callers compare it with "0" or "1" in quotes.
std::string stored_rows(const relay_process& relay, const std::string& where) {
    return sql_value(relay.db_path(), "SELECT count(*) FROM events WHERE " + where);
}

// An AUTH event of alice built from the connection's challenge and another connection's.
struct auth_case_t {
    const char* name;
    // A plain function pointer, so the lambdas in the tables capture nothing. The event is built
    // at run time because the challenge is known only once the connection is open.
    std::string (*make)(const std::string& challenge, const std::string& other_challenge);
    std::string reason;  // "" for accepted
};

// Signs after the fields are set, so the id and signature fit whatever kind, time or tags a case
// chose, and a refusal can come only from the field under test, not from a broken signature.
std::string with_fields(int32_t kind, int64_t created_at, const std::string& tags) {
    test_event_t e;
    e.kind = kind;
    e.created_at = created_at;
    e.tags = tags;
    e.content = "";
    return sign_test_event(alice(), e);
}

// All of these are sent one after another on a single connection with the same challenge, so the
// table also shows that a refused AUTH event neither closes the connection nor uses the challenge
// up.
const auth_case_t WRONG_ONCE[] = {
    {"kind 1",
     [](const std::string& c, const std::string&) {
         return with_fields(1, now(), auth_tags(RELAY_URL, c));
     },
     REASON_KIND},
    {"kind 22241",
     [](const std::string& c, const std::string&) {
         // One below the right kind, with correct tags and time, so a check for a range of kinds
         // instead of the exact one would show here.
         return with_fields(22241, now(), auth_tags(RELAY_URL, c));
     },
     REASON_KIND},
    {"another relay",
     [](const std::string& c, const std::string&) {
         return auth_event(alice(), c, "wss://other.example.com");
     },
     REASON_RELAY},
    {"another port",
     [](const std::string& c, const std::string&) {
         // 443 is the default port of wss, so the configured relay may be written with or without
         // it, but 444 names a different endpoint.
         return auth_event(alice(), c, "wss://relay.example.com:444");
     },
     REASON_RELAY},
    {"another scheme",
     [](const std::string& c, const std::string&) {
         // Host and path are unchanged; the scheme alone has to be enough for a mismatch.
         return auth_event(alice(), c, "ws://relay.example.com");
     },
     REASON_RELAY},
    {"another path",
     [](const std::string& c, const std::string&) {
         return auth_event(alice(), c, "wss://relay.example.com/inbox");
     },
     REASON_RELAY},
    {"no relay tag",
     [](const std::string& c, const std::string&) {
         // The tag list is written by hand because auth_tags takes both a relay and a challenge;
         // this one has the right challenge and no relay tag at all.
         return with_fields(22242, now(), "[[\"challenge\",\"" + c + "\"]]");
     },
     REASON_RELAY},
    {"another connection's challenge",
     [](const std::string&, const std::string& other) { return auth_event(alice(), other); },
     REASON_CHALLENGE},
    {"challenge in capitals",
     [](const std::string& c, const std::string&) {
         // The challenge is lower-case hex, so capitals spell the same bytes in another text. The
         // refusal expected here means the relay compares the text exactly and does not ignore
         // case.
         std::string upper = c;
         for (char& ch : upper)
             ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return auth_event(alice(), upper);
     },
     REASON_CHALLENGE},
    {"no challenge tag",
     [](const std::string&, const std::string&) {
         return with_fields(22242, now(), "[[\"relay\",\"" + std::string(RELAY_URL) + "\"]]");
     },
     REASON_CHALLENGE},
    {"11 minutes old",
     [](const std::string& c, const std::string&) {
         // 660 seconds is one minute beyond the 600 allowed.
         return with_fields(22242, now() - 660, auth_tags(RELAY_URL, c));
     },
     REASON_TIME},
    {"11 minutes ahead",
     [](const std::string& c, const std::string&) {
         // The distance to a future time shrinks while the event travels: 660 seconds ahead is
         // still 655 after a five-second delay, so the spare minute keeps a slow run outside the
         // window of 600.
         return with_fields(22242, now() + 660, auth_tags(RELAY_URL, c));
     },
     REASON_TIME},
    {"id of another event",
     [](const std::string& c, const std::string&) {
         // The other event is dated a second before now and has an id of its own. That id is well
         // formed but is not the hash of the event it is put into, so the id check has to catch
         // it.
         const std::string other = with_fields(22242, now() - 1, auth_tags(RELAY_URL, c));
         return json_with_member(auth_event(alice(), c), "id",
                                 ("\"" + json_string_member(other, "id") + "\"").c_str());
     },
     "invalid: event id does not match"},
    {"signature of another event",
     [](const std::string& c, const std::string&) {
         // Here the id stays right and the signature is a genuine one by the same key, but over
         // another event's id. The refusal therefore has to come from verifying the signature, not
         // from its format or from the id check.
         const std::string other = with_fields(22242, now() - 1, auth_tags(RELAY_URL, c));
         return json_with_member(auth_event(alice(), c), "sig",
                                 ("\"" + json_string_member(other, "sig") + "\"").c_str());
     },
     "invalid: bad signature"},
    {"no signature",
     [](const std::string& c, const std::string&) {
         // A null value takes the member out, so this covers an absent signature as opposed to a
         // wrong one.
         return json_with_member(auth_event(alice(), c), "sig", nullptr);
     },
     "invalid: missing sig"},
};

// Right ones: the relay URL as clients may write it, and a time just inside the window.
const auth_case_t RIGHT[] = {
    {"upper-case scheme and host, default port, trailing slash",
     [](const std::string& c, const std::string&) {
         // Scheme and host ignore case, 443 is what wss means without a port, and a lone slash is
         // the empty path, so this names the same relay once both URLs are normalized.
         return auth_event(alice(), c, "WSS://RELAY.Example.COM:443/");
     },
     ""},
    {"the normal form",
     [](const std::string& c, const std::string&) { return auth_event(alice(), c); }, ""},
    {"9 minutes old",
     [](const std::string& c, const std::string&) {
         // 540 seconds leaves a minute before the limit of 600, so a slow run does not push the
         // event out of the window.
         return with_fields(22242, now() - 540, auth_tags(RELAY_URL, c));
     },
     ""},
};

// The section sets no challenge mode, and the tests read a challenge right after connecting, so
// they also pin down that the relay pushes it on connect by default.
struct AuthOnConnect : auth_relay_test {
    std::string config() const override {
        return std::string("[auth]\nenabled = true\npublic_url = \"") + CONFIGURED_URL +
               "\"\nwrites_require_auth = true\n";
    }
};

// Runs the wrong events, a write, the right events and another write on one connection, so the
// only thing that can change the answer to the write is a successful AUTH in between.
TEST_F(AuthOnConnect, EachWrongFieldIsRefusedAndARightEventAuthenticates) {
    // The second connection supplies a challenge that the relay really issued, only not to the
    // first client.
    ws_test_client client, other;
    ASSERT_TRUE(client.connect(relay.port));
    ASSERT_TRUE(other.connect(relay.port));
    const std::string challenge = read_challenge(client);
    const std::string other_challenge = read_challenge(other);
    // The cases below are built from this text, so going on without it would only produce
    // misleading failures.
    ASSERT_FALSE(challenge.empty());
    for (const auth_case_t& c : WRONG_ONCE) {
        SCOPED_TRACE(c.name);
        const ok_reply_t ok = send_auth(client, c.make(challenge, other_challenge));
        EXPECT_FALSE(ok.accepted);
        EXPECT_EQ(ok.message, c.reason);
    }
    // None of them authenticated the connection: its writes are still refused.
    const ok_reply_t before = publish_event(client, note(alice(), "before"));
    EXPECT_FALSE(before.accepted);
    EXPECT_EQ(before.message, REASON_WRITE);
    // The same pubkey authenticates three times with one challenge. Repeating it is no error, and
    // the accepted OK carries an empty message.
    for (const auth_case_t& c : RIGHT) {
        SCOPED_TRACE(c.name);
        const ok_reply_t ok = send_auth(client, c.make(challenge, other_challenge));
        EXPECT_TRUE(ok.accepted) << ok.message;
        EXPECT_EQ(ok.message, "");
    }
    const ok_reply_t after = publish_event(client, note(alice(), "after"));
    EXPECT_TRUE(after.accepted) << after.message;
    // The other connection's challenge answered on its own connection still works; the AUTH
    // events themselves are never stored.
    EXPECT_TRUE(send_auth(other, auth_event(bob(), other_challenge)).accepted);
    EXPECT_EQ(stored_rows(relay, "kind = 22242"), "0");
    // The single row is the note "after": "before" was refused, and neither the accepted nor the
    // refused AUTH events left a row.
    EXPECT_EQ(stored_rows(relay, "1"), "1");
}

// AUTH and the EVENT after it sent at once, without waiting for the OK: the EVENT is judged
// after the AUTH, whether the AUTH event is checked on the verification threads or on the
// service thread.
struct pipelined_fixture : auth_relay_test {
    // config() writes this value into the relay's settings, so the derived fixtures set it in
    // their constructors, before a relay can be started with it.
    int threads = 0;
    std::string config() const override {
        return std::string("[auth]\nenabled = true\npublic_url = \"") + CONFIGURED_URL +
               "\"\nwrites_require_auth = true\n[rules]\nverify_threads = " +
               std::to_string(threads) + "\n";
    }
    // Shared by both thread settings. It returns void because the ASSERT macros leave the function
    // with a bare return.
    void expect_event_after_auth_is_taken() {
        ws_test_client client;
        ASSERT_TRUE(client.connect(relay.port));
        const std::string challenge = read_challenge(client);
        const std::string auth = auth_event(alice(), challenge);
        const std::string event = note(alice(), "right behind the AUTH");
        // Nothing is read between the two sends, so the EVENT can reach the relay while the AUTH
        // event is still being checked.
        ASSERT_TRUE(client.send_text("[\"AUTH\"," + auth + "]"));
        ASSERT_TRUE(client.send_text("[\"EVENT\"," + event + "]"));
        // The answers have to come in the order sent, the AUTH event's id first. Were the EVENT
        // judged too early, writes_require_auth would refuse it and its OK would carry false.
        for (const std::string& id :
             {json_string_member(auth, "id"), json_string_member(event, "id")}) {
            const auto m = next_message(client);
            ASSERT_TRUE(m.has_value());
            EXPECT_EQ(m->type, "OK");
            EXPECT_EQ(m->str(1), id);
            EXPECT_TRUE(cJSON_IsTrue(m->at(2))) << m->text;
        }
    }
};
// With no verification threads the check runs on the service thread itself; the fixture after this
// one has two threads, where the result comes back from elsewhere.
struct AuthOnServiceThread : pipelined_fixture {
    AuthOnServiceThread() { threads = 0; }
};
struct AuthOnVerifyThreads : pipelined_fixture {
    AuthOnVerifyThreads() { threads = 2; }
};
TEST_F(AuthOnServiceThread, EventSentRightAfterAuthIsTaken) { expect_event_after_auth_is_taken(); }
TEST_F(AuthOnVerifyThreads, EventSentRightAfterAuthIsTaken) { expect_event_after_auth_is_taken(); }

TEST_F(AuthOnConnect, ChallengesAreFreshPerConnectionAndNeverLoggedWhole) {
    std::vector<std::string> challenges;
    // Each client is destroyed at the end of its round, so these are three connections in turn,
    // and a challenge repeated for a later connection would be noticed as well.
    for (int i = 0; i < 3; ++i) {
        ws_test_client client;
        ASSERT_TRUE(client.connect(relay.port));
        challenges.push_back(read_challenge(client));
    }
    for (size_t i = 0; i < challenges.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(challenges[i].size(), 32u);
        EXPECT_EQ(challenges[i].find_first_not_of("0123456789abcdef"), std::string::npos);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(challenges[i], challenges[j]);
        // The log comes from another process and may lag behind. Waiting for the line with the
        // first 8 characters makes sure that the search for the whole challenge runs on output
        // that already has it.
        ASSERT_TRUE(relay.wait_for_output("Sent AUTH challenge " + challenges[i].substr(0, 8)));
        EXPECT_EQ(relay.output().find(challenges[i]), std::string::npos);
    }
}

TEST_F(AuthOnConnect, OneConnectionMayAuthenticateSeveralPubkeysUpToItsLimit) {
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    const std::string challenge = read_challenge(client);
    // The signers are made from the numbers 101 to 117. The first 16 fill the connection's limit,
    // the 17th is refused, and number 101 is used again afterwards to show that a known pubkey
    // needs no free place.
    for (int i = 1; i <= 17; ++i) {
        SCOPED_TRACE(i);
        const ok_reply_t ok = send_auth(
            client, auth_event(make_test_signer(static_cast<uint8_t>(100 + i)), challenge));
        EXPECT_EQ(ok.accepted, i <= 16);
        EXPECT_EQ(ok.message,
                  i <= 16 ? "" : "restricted: a connection may authenticate as at most 16 pubkeys");
    }
    // A pubkey already proved is accepted again.
    EXPECT_TRUE(send_auth(client, auth_event(make_test_signer(101), challenge)).accepted);
}

struct AuthWhenNeeded : auth_relay_test {
    std::string config() const override {
        return std::string("[auth]\nenabled = true\npublic_url = \"") + CONFIGURED_URL +
               "\"\nchallenge = \"when_needed\"\nwrites_require_auth = true\n";
    }
};

// Follows one client from an unauthenticated REQ through a refused write to the same write
// accepted. The order of reads matters, since each one takes the next message off the connection.
TEST_F(AuthWhenNeeded, ChallengeComesWithTheFirstRefusalThenTheWriteIsTaken) {
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    // Nothing is pushed on connect: the first message is the answer to this REQ.
    ASSERT_TRUE(client.send_text("[\"REQ\",\"q\",{\"limit\":1}]"));
    // A challenge pushed on connect would be waiting ahead of this answer, and the type would then
    // not be EOSE.
    auto m = next_message(client);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, "EOSE") << m->text;
    const std::string event = note(alice(), "needs auth");
    ASSERT_TRUE(client.send_text("[\"EVENT\"," + event + "]"));
    // The challenge comes before the OK that refuses the event, so a client already holds it when
    // it learns why the write failed.
    const std::string challenge = read_challenge(client);
    m = next_message(client);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, "OK");
    EXPECT_FALSE(cJSON_IsTrue(m->at(2)));
    EXPECT_EQ(m->str(3), REASON_WRITE);
    EXPECT_EQ(stored_rows(relay, "1"), "0");
    // The refused event is sent again below with the same text and id. It has to be stored this
    // time, so the first refusal must not have marked the id as seen.
    ASSERT_TRUE(send_auth(client, auth_event(alice(), challenge)).accepted);
    // The live copy for the open subscription comes before the OK.
    const ok_reply_t ok = publish_event(client, event);
    EXPECT_TRUE(ok.accepted) << ok.message;
    EXPECT_EQ(stored_rows(relay, "1"), "1");
}

TEST_F(AuthWhenNeeded, ChallengeIsSentOnlyOnce) {
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string event = note(bob(), "refused " + std::to_string(i));
        ASSERT_TRUE(client.send_text("[\"EVENT\"," + event + "]"));
        // The challenge has to be taken off the connection in the first round, or the read below
        // would return it in place of the OK. In the second round that same read fails the test if
        // another challenge is sent.
        if (i == 0) {
            EXPECT_FALSE(read_challenge(client).empty());
        }
        const auto m = next_message(client);  // the second refusal comes without a challenge
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->type, "OK") << m->text;
        EXPECT_EQ(m->str(3), REASON_WRITE);
    }
}

TEST_F(AuthWhenNeeded, AuthBeforeAnyChallengeGetsTheChallengeToAnswer) {
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    // The client answers a challenge it made up, since none was sent. The relay sends the real one
    // first and then refuses this event, and the connection can still authenticate with a second
    // try.
    ASSERT_TRUE(client.send_text("[\"AUTH\"," + auth_event(alice(), std::string(32, '0')) + "]"));
    const std::string challenge = read_challenge(client);
    auto m = next_message(client);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, "OK");
    EXPECT_EQ(m->str(3), REASON_CHALLENGE);
    EXPECT_TRUE(send_auth(client, auth_event(alice(), challenge)).accepted);
}

// Writes in general are left open here, so a refusal can come only from the protection of the
// event and not from a rule that every writer must authenticate.
struct AuthProtected : auth_relay_test {
    std::string config() const override {
        return std::string("[auth]\nenabled = true\npublic_url = \"") + CONFIGURED_URL +
               "\"\nprotected_events = true\n";
    }
};

TEST_F(AuthProtected, ProtectedEventsOnlyFromTheirAuthenticatedAuthor) {
    struct protected_case_t {
        const char* name;
        const test_signer_t* authenticated;  // null: none
        const test_signer_t* author;
        const char* tags;
        std::string reason;  // "" for accepted
    };
    // An event is protected by a tag whose name is "-", wherever it stands in the list. In the
    // last case "-" is merely the value of a t tag, so the event is published without
    // authentication.
    const protected_case_t CASES[] = {
        {"protected, not authenticated", nullptr, &alice(), "[[\"-\"]]", REASON_PROTECTED_AUTH},
        {"protected, authenticated as another", &bob(), &alice(), "[[\"-\"]]",
         REASON_PROTECTED_OTHER},
        {"protected among other tags, as another", &bob(), &alice(), "[[\"t\",\"x\"],[\"-\"]]",
         REASON_PROTECTED_OTHER},
        {"protected, authenticated as its author", &alice(), &alice(), "[[\"-\"]]", ""},
        {"not protected, not authenticated", nullptr, &alice(), "[[\"t\",\"-\"]]", ""},
    };
    // Expected number of rows so far: 0, 0, 0, 1, 2 over the five cases. Checking it after each
    // one shows that a refused event was not stored despite the refusal.
    int accepted = 0;
    for (const protected_case_t& c : CASES) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, because pubkeys proved on an earlier one would otherwise
        // still count.
        ws_test_client client;
        ASSERT_TRUE(client.connect(relay.port));
        if (c.authenticated != nullptr) {
            ASSERT_TRUE(authenticate(client, *c.authenticated));
        } else {
            // The challenge is pushed in any case; it is read here so that it does not stand in
            // front of the answer to the event.
            read_challenge(client);
        }
        const std::string event = note(*c.author, c.name, c.tags);
        const ok_reply_t ok = publish_event(client, event);
        EXPECT_EQ(ok.accepted, c.reason.empty());
        EXPECT_EQ(ok.message, c.reason);
        accepted += c.reason.empty() ? 1 : 0;
        EXPECT_EQ(stored_rows(relay, "1"), std::to_string(accepted));
    }
}

// Authenticating as bob adds to alice and does not replace her. Eve's event gets the "restricted"
// message, not "auth-required", because the connection is authenticated, though not as its author.
TEST_F(AuthProtected, SeveralPubkeysOnOneConnectionEachPublishTheirOwn) {
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    const std::string challenge = read_challenge(client);
    ASSERT_TRUE(send_auth(client, auth_event(alice(), challenge)).accepted);
    ASSERT_TRUE(send_auth(client, auth_event(bob(), challenge)).accepted);
    EXPECT_TRUE(publish_event(client, note(alice(), "a", "[[\"-\"]]")).accepted);
    EXPECT_TRUE(publish_event(client, note(bob(), "b", "[[\"-\"]]")).accepted);
    EXPECT_EQ(publish_event(client, note(eve(), "e", "[[\"-\"]]")).message, REASON_PROTECTED_OTHER);
}

// Every setting off: AUTH is one more unknown message, nothing is pushed, protected events are
// taken as any other.
TEST(AuthOff, AuthIsNotAnsweredAndNothingChanges) {
    // Started without a configuration file, so the relay runs on its defaults.
    relay_process relay;
    ASSERT_TRUE(relay.start()) << relay.output();
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    ASSERT_TRUE(client.send_text("[\"AUTH\"," + auth_event(alice(), std::string(32, 'a')) + "]"));
    ASSERT_TRUE(client.send_text("[\"REQ\",\"q\",{\"limit\":1}]"));
    // Proves a silence without waiting for a timeout: the AUTH was sent before the REQ, so an
    // answer to it would arrive before this EOSE.
    const auto m = next_message(client);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, "EOSE") << m->text;
    EXPECT_TRUE(publish_event(client, note(alice(), "protected", "[[\"-\"]]")).accepted);
    EXPECT_EQ(relay.output().find("AUTH"), std::string::npos);
    EXPECT_EQ(relay.stop(SIGINT), 0);
}

TEST(AuthInformation, DocumentShowsTheSettings) {
    struct info_case_t {
        const char* name;
        const char* auth;  // the [auth] section's keys
        const char* nips;
        bool auth_required;
        bool restricted_writes;
    };
    // NIP 42 is listed once AUTH is enabled and 70 once protected events are on. Only
    // writes_require_auth sets the two limitation flags; restricted reads leave both false. The
    // "off" case still has a public_url, which alone enables nothing.
    const info_case_t CASES[] = {
        {"off", "", "[1,11,45,77]", false, false},
        {"AUTH only", "enabled = true\n", "[1,11,42,45,77]", false, false},
        {"restricted reads", "enabled = true\nrestricted_reads = true\n", "[1,11,42,45,77]", false,
         false},
        {"writes need AUTH", "enabled = true\nwrites_require_auth = true\n", "[1,11,42,45,77]",
         true, true},
        {"protected events", "enabled = true\nprotected_events = true\n", "[1,11,42,45,70,77]",
         false, false},
    };
    for (const info_case_t& c : CASES) {
        SCOPED_TRACE(c.name);
        relay_process relay;
        // Sets up the relay's directory without starting it, so that the file can be written there
        // first and passed by its relative name.
        ASSERT_TRUE(relay.prepare());
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the relay reads it.
        std::ofstream(relay.dir + "/auth.toml")
            << "[auth]\npublic_url = \"" << CONFIGURED_URL << "\"\n"
            << c.auth;
        relay.options = {"--config", "auth.toml"};
        ASSERT_TRUE(relay.start()) << relay.output();
        // The Accept header asks for the relay information document at the same path and port that
        // serve WebSocket clients.
        const http_answer_t answer =
            http_fetch(relay.port, {"GET", "/", {{"Accept", "application/nostr+json"}}});
        json_ptr doc(cJSON_Parse(answer.body.c_str()));
        // The list is compared as compact text, so its order counts as well as its numbers.
        EXPECT_EQ(json_compact(cJSON_GetObjectItem(doc.get(), "supported_nips")), c.nips);
        const cJSON* limits = cJSON_GetObjectItem(doc.get(), "limitation");
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(limits, "auth_required")), c.auth_required);
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(limits, "restricted_writes")),
                  c.restricted_writes);
        EXPECT_EQ(relay.stop(SIGINT), 0);
    }
}

TEST(AuthConfig, FaultySectionStopsTheStartWithOneLine) {
    struct fault_case_t {
        const char* name;
        const char* file;
        const char* line;
    };
    const fault_case_t CASES[] = {
        {"AUTH without a public URL", "[auth]\nenabled = true\n",
         "bad.toml:2: key 'auth.enabled' needs auth.public_url, the ws:// or wss:// URL clients "
         "connect to"},
        {"restricted reads without AUTH",
         "[auth]\npublic_url = \"wss://r.example\"\n"
         "restricted_reads = true\n",
         "bad.toml:3: key 'auth.restricted_reads' needs auth.enabled = true"},
        {"writes need AUTH without AUTH", "[auth]\nwrites_require_auth = true\n",
         "bad.toml:2: key 'auth.writes_require_auth' needs auth.enabled = true"},
        {"protected events without AUTH", "[auth]\nprotected_events = true\n",
         "bad.toml:2: key 'auth.protected_events' needs auth.enabled = true"},
        {"an http URL", "[auth]\nenabled = true\npublic_url = \"https://r.example\"\n",
         "bad.toml:3: key 'auth.public_url' must be a ws:// or wss:// URL"},
        {"a URL without a host", "[auth]\npublic_url = \"wss://:443\"\n",
         "bad.toml:2: key 'auth.public_url' must be a ws:// or wss:// URL"},
        {"unknown challenge mode", "[auth]\nchallenge = \"never\"\n",
         "bad.toml:2: key 'auth.challenge' must be on_connect or when_needed"},
        {"kinds not a list", "[auth]\nrestricted_kinds = 4\n",
         "bad.toml:2: key 'auth.restricted_kinds' must be a list of integers"},
        {"a kind out of range", "[auth]\nrestricted_kinds = [4, 65536]\n",
         "bad.toml:2: key 'auth.restricted_kinds' holds a value out of range (0 to 65535)"},
        {"a kind that is text", "[auth]\nrestricted_kinds = [\"4\"]\n",
         "bad.toml:2: key 'auth.restricted_kinds' must be a list of integers"},
        {"seventeen kinds",
         "[auth]\nrestricted_kinds = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17]\n",
         "bad.toml:2: key 'auth.restricted_kinds' holds more than 16 kinds"},
    };
    // This relay is prepared only for its directory and never started; each case runs the program
    // separately until it exits.
    relay_process relay;
    ASSERT_TRUE(relay.prepare());
    for (const fault_case_t& c : CASES) {
        SCOPED_TRACE(c.name);
        // Opening the file truncates it, so each case replaces the one before and the line numbers
        // start again at 1.
        std::ofstream(relay.dir + "/bad.toml") << c.file;
        std::string out;
        EXPECT_EQ(run_relay_to_exit(relay.dir, {"--config", "bad.toml"}, &out), 1);
        // Compares the complete output, so a second message or any start-up line before the fault
        // would fail the case. The escape codes color the level tag red.
        EXPECT_EQ(out, std::string("\033[31m[ERROR]\033[0m ") + c.line + "\n");
    }
}

}  // namespace
