// Hostile input: a table of payloads that no client should send (broken JSON, deep nesting,
// extreme numbers, escaped NULs, invalid UTF-8, oversized and malformed frames, plain HTTP,
// thousands of filters or connections). After each one the relay still answers a normal REQ
// on a new connection, and at the end it stops in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "raw_socket.h"
#include "relay_messages.h"
#include "relay_process.h"
#include "ws_test_client.h"

namespace {

// Sends a table of hostile payloads, row by row, to one relay process that stays up for the whole
// run, so harm left behind by one row can still show in a later one. Each row pairs a way of
// delivery with a function that builds the bytes, or with a scenario that does its own connecting.
// The deliver function opens a fresh connection for the row, sends, and reads briefly without
// judging the reply. The test then decides: it looks for the row's log line if there is one, and
// asks for normal service on another connection.
enum delivery_t {
    TEXT_FRAME,    // one text message from a WebSocket client
    BINARY_FRAME,  // one binary message
    FRAGMENTS,     // a text message in 1-byte continuation fragments
    RAW_FRAMES,    // hand-made frame bytes after a real handshake
    RAW_TCP,       // bytes on a plain TCP connection, no handshake
    SCENARIO,      // a function of its own
};

using scenario_fn = void (*)(int port);

// A row sets payload, or scenario when delivery is SCENARIO. The deliver function calls the chosen
// pointer without a null check, so a row that sets the wrong one crashes the test itself. Members
// are filled by position, which is why a payload row with a log line passes nullptr for scenario
// first.
struct hostile_case_t {
    const char* name;
    delivery_t delivery;
    std::string (*payload)() = nullptr;
    scenario_fn scenario = nullptr;
    const char* reaches = nullptr;  // a log line showing that the relay got as far as refusing it
};

std::string repeat(const std::string& text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// An event whose every numeric member is value (not signed: verification refuses it).
std::string event_with_numbers(const std::string& value) {
    // The value is spliced in as bare JSON text, not converted from a C++ number, so forms such as
    // 1e999 or -0 reach the relay's parser exactly as written. The id, pubkey and sig have the
    // usual lengths of 64, 64 and 128 hex digits.
    return "[\"EVENT\",{\"id\":\"" + std::string(64, 'a') + "\",\"pubkey\":\"" +
           std::string(64, 'b') + "\",\"created_at\":" + value + ",\"kind\":" + value +
           ",\"tags\":[[\"e\"," + value + "]],\"content\":\"x\",\"sig\":\"" +
           std::string(128, 'c') + "\"}]";
}

// A REQ whose every numeric member is value.
std::string req_with_numbers(const std::string& value) {
    // Authors and #e normally hold strings, so here the number is also of the wrong type, while in
    // kinds, since, until and limit only its size or form is unusual.
    return "[\"REQ\",\"n\",{\"kinds\":[" + value + "],\"since\":" + value + ",\"until\":" + value +
           ",\"limit\":" + value + ",\"authors\":[" + value + "],\"#e\":[" + value + "]}]";
}

// Even rounds leave the first 30 bytes of an upgrade request behind and odd rounds send nothing,
// so the relay sees both half-begun and silent connections end. A failed connect is skipped, as
// the check after the row decides the outcome.
void open_and_drop_connections(int port) {
    for (int i = 0; i < 1000; ++i) {
        raw_socket s;
        if (!s.connect(port)) continue;
        if (i % 2 == 0) s.send(websocket_upgrade_request().substr(0, 30));
    }
}

// The vector keeps every socket that finished its handshake alive until the function returns, so
// the subscriptions pile up instead of ending one by one.
void open_subscribe_and_drop_websockets(int port) {
    std::vector<std::unique_ptr<raw_socket>> sockets;
    for (int i = 0; i < 1000; ++i) {
        auto s = std::make_unique<raw_socket>();
        if (!s->connect(port) || !s->websocket_handshake(5000)) continue;
        s->send(websocket_frame(0x1, "[\"REQ\",\"drop" + std::to_string(i) + "\",{}]"));
        sockets.push_back(std::move(s));
    }
    // Dropped without a close frame, all at once.
}

// No reply is read between the sends, so REQ and CLOSE messages arrive back to back. Every id from
// s0 to s24 gets a CLOSE, whether or not its REQ was accepted.
void many_subscriptions_then_close(int port) {
    ws_test_client client;
    if (!client.connect(port)) return;
    for (int i = 0; i < 25; ++i) client.send_text("[\"REQ\",\"s" + std::to_string(i) + "\",{}]");
    for (int i = 0; i < 25; ++i) client.send_text("[\"CLOSE\",\"s" + std::to_string(i) + "\"]");
}

// The lambdas capture nothing, which lets them convert to plain function pointers; a payload is
// built only when its row is delivered.
const hostile_case_t HOSTILE_CASES[] = {
    {"truncated JSON", TEXT_FRAME, [] { return std::string("[\"REQ\",\"a\",{\"kinds\":[1"); }},
    {"lone brace", TEXT_FRAME, [] { return std::string("{"); }},
    {"empty message", TEXT_FRAME, [] { return std::string(); }},
    {"not an array", TEXT_FRAME, [] { return std::string("{\"REQ\":\"a\"}"); }},
    {"type not a string", TEXT_FRAME, [] { return std::string("[1,\"a\",{}]"); }},
    {"nesting past the parser's limit", TEXT_FRAME,
     [] { return repeat("[", 100000) + repeat("]", 100000); }},
    {"deep nesting inside a filter", TEXT_FRAME,
     [] { return "[\"REQ\",\"d\",{\"kinds\":" + repeat("[", 900) + repeat("]", 900) + "}]"; }},
    {"deep objects inside an event", TEXT_FRAME,
     [] {
         // Opening and closing parts are repeated 900 times each, so the JSON is well formed and
         // the parser meets depth, not a syntax error.
         return "[\"EVENT\",{\"id\":\"x\",\"tags\":" + repeat("{\"a\":", 900) + "1" +
                repeat("}", 900) + "}]";
     }},
    {"1e300 in every event number", TEXT_FRAME, [] { return event_with_numbers("1e300"); }, nullptr,
     "Event verification failed"},
    {"-1e300 in every event number", TEXT_FRAME, [] { return event_with_numbers("-1e300"); }},
    {"-0 in every event number", TEXT_FRAME, [] { return event_with_numbers("-0"); }},
    {"1e999 in every event number", TEXT_FRAME, [] { return event_with_numbers("1e999"); }},
    {"1e300 in every filter number", TEXT_FRAME, [] { return req_with_numbers("1e300"); }},
    {"-1e300 in every filter number", TEXT_FRAME, [] { return req_with_numbers("-1e300"); }},
    {"-0 in every filter number", TEXT_FRAME, [] { return req_with_numbers("-0"); }},
    {"2^63 in every filter number", TEXT_FRAME,
     [] { return req_with_numbers("9223372036854775808"); }},
    {"escaped NULs in ids and values", TEXT_FRAME,
     [] {
         // The doubled backslash puts the six characters of the escape on the wire, not a NUL
         // byte; the NUL appears only once the JSON is decoded.
         return std::string(
             "[\"REQ\",\"a\\u0000b\",{\"#e\":[\"\\u0000\"],\"authors\":"
             "[\"\\u0000\"]}]");
     }},
    {"escaped NUL in an event", TEXT_FRAME,
     [] { return std::string("[\"EVENT\",{\"id\":\"\\u0000\",\"content\":\"\\u0000\"}]"); }},
    {"lone surrogate escapes", TEXT_FRAME,
     [] { return std::string("[\"REQ\",\"\\ud800\",{\"#t\":[\"\\udfff\"]}]"); }},
    {"invalid UTF-8 in a text frame", RAW_FRAMES,
     [] { return websocket_frame(0x1, "[\"REQ\",\"\xff\xfe\",{}]"); }},
    {"invalid UTF-8 in a binary frame", BINARY_FRAME,
     [] { return std::string("[\"REQ\",\"\xc3\x28\",{\"#t\":[\"\xff\"]}]"); }},
    {"message past the size limit", TEXT_FRAME,
     [] { return "[\"REQ\",\"big\",{\"authors\":[\"" + std::string(200 * 1024, 'a') + "\"]}]"; },
     nullptr, "Dropped a client message longer than 131072 bytes"},
    {"frame claiming 2^63 bytes", RAW_FRAMES,
     [] { return websocket_frame(0x1, "[\"REQ\"", true, 0x7fffffffffffffffULL); }},
    {"a thousand one-byte fragments", FRAGMENTS,
     [] { return "[\"REQ\",\"frag\",{\"kinds\":[" + repeat("1,", 480) + "1]}]"; }},
    {"continuation without a start", RAW_FRAMES, [] { return websocket_frame(0x0, "]"); }},
    {"ping longer than 125 bytes", RAW_FRAMES,
     [] { return websocket_frame(0x9, std::string(200, 'p')); }},
    {"reserved opcode", RAW_FRAMES, [] { return websocket_frame(0x3, "x"); }},
    {"unmasked frame", RAW_FRAMES, [] { return std::string("\x81\x05hello", 7); }},
    {"close with a bad code", RAW_FRAMES,
     [] { return websocket_frame(0x8, std::string("\x03\xe7", 2)); }},
    {"plain HTTP request", RAW_TCP,
     [] { return std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }},
    {"HTTP headers past the header space", RAW_TCP,
     [] { return "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(16384, 'h') + "\r\n\r\n"; }},
    {"binary garbage instead of HTTP", RAW_TCP,
     [] { return std::string("\x00\x01\x02\xff\xfe\r\n\r\n\x16\x03\x01", 12); }},
    {"a thousand filters", TEXT_FRAME,
     [] { return "[\"REQ\",\"k\"" + repeat(",{\"kinds\":[1]}", 1000) + "]"; }, nullptr,
     "Maximum filters per subscription exceeded"},
    {"a thousand kinds", TEXT_FRAME,
     [] {
         // Distinct: repeats of one kind are one kind.
         std::string kinds = "10000";
         // Starting from 10000, the loop adds 10001 to 10999, which makes 1000 different kinds.
         for (int k = 10001; k < 11000; ++k) kinds += "," + std::to_string(k);
         return "[\"REQ\",\"kinds\",{\"kinds\":[" + kinds + "]}]";
     }},
    {"a thousand authors of every shape", TEXT_FRAME,
     [] {
         // Four entries repeated 250 times give 1000, and the final empty string follows the last
         // comma to keep the array valid.
         return "[\"REQ\",\"au\",{\"authors\":[" + repeat("\"ab\",1,null,[\"x\"],", 250) +
                "\"\"]}]";
     }},
    {"subscription id of 10000 characters", TEXT_FRAME,
     [] { return "[\"REQ\",\"" + std::string(10000, 'i') + "\",{}]"; }, nullptr,
     "Subscription id too long"},
    {"duplicate members", TEXT_FRAME,
     [] { return std::string("[\"REQ\",\"dup\",{\"kinds\":[1],\"KINDS\":\"x\",\"kinds\":[2]}]"); }},
    {"more subscriptions than allowed, then closed", SCENARIO, nullptr,
     many_subscriptions_then_close},
    {"a thousand connections opened and dropped", SCENARIO, nullptr, open_and_drop_connections},
    {"a thousand subscribers dropped without a close", SCENARIO, nullptr,
     open_subscribe_and_drop_websockets},
};

// A failed ASSERT here returns from this function only; the test records the failure and still
// goes on to its own checks for the row.
void deliver(const hostile_case_t& c, int port) {
    switch (c.delivery) {
        case TEXT_FRAME:
        case BINARY_FRAME:
        case FRAGMENTS: {
            ws_test_client client;
            ASSERT_TRUE(client.connect(port));
            const std::string payload = c.payload();
            if (c.delivery == TEXT_FRAME) client.send_text(payload);
            if (c.delivery == BINARY_FRAME) client.send_binary(payload);
            // The fragments row is 988 bytes long, so it goes out as 988 pieces of one message.
            if (c.delivery == FRAGMENTS) client.send_fragmented(payload, 1);
            client.read(300);  // whatever comes back, or the close
            break;
        }
        case RAW_FRAMES: {
            raw_socket s;
            ASSERT_TRUE(s.connect(port));
            // The handshake has to finish first, or the relay would read the bytes as HTTP and not
            // as frames.
            ASSERT_TRUE(s.websocket_handshake());
            s.send(c.payload());
            s.read(300);
            break;
        }
        case RAW_TCP: {
            raw_socket s;
            ASSERT_TRUE(s.connect(port));
            s.send(c.payload());
            s.read(300);
            break;
        }
        case SCENARIO:
            c.scenario(port);
            break;
    }
}

TEST(HostileInput, RelayAnswersANormalReqAfterEachPayload) {
    relay_process relay;
    ASSERT_TRUE(relay.start());
    for (const auto& c : HOSTILE_CASES) {
        // Names the row in any failure reported during this round, including those raised inside
        // deliver.
        SCOPED_TRACE(c.name);
        deliver(c, relay.port);
        // Shows that the payload got as far as the intended refusal and was not turned away
        // earlier for another reason.
        if (c.reaches != nullptr) {
            EXPECT_TRUE(relay.wait_for_output(c.reaches, 2000)) << c.reaches;
        }
        // Taken before the normal client connects, so a failure prints what the relay logged up to
        // then. Only the last 4096 bytes are shown: a log of 10000 bytes is cut from 5904, and a
        // shorter one from 0, as the unsigned subtraction would otherwise wrap and make substr
        // throw.
        const std::string log = relay.output();
        ASSERT_TRUE(serves_a_new_client(relay.port, "{\"kinds\":[1],\"limit\":5}"))
            << log.substr(log.size() > 4096 ? log.size() - 4096 : 0) << relay.errors();
    }
    // Stopping comes before the two searches because sanitizers may report as late as process
    // exit. In a build without sanitizers the searches have nothing to find.
    EXPECT_EQ(relay.stop(SIGINT), 0) << relay.errors();
    EXPECT_EQ(relay.errors().find("Sanitizer"), std::string::npos) << relay.errors();
    EXPECT_EQ(relay.errors().find("runtime error"), std::string::npos) << relay.errors();
}

}  // namespace
