// Values that clients choose reach the console escaped: a subscription id holding control
// characters or colour codes shows in the relay's real output as escapes, and can neither end
// a line nor write one that looks like the relay's own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "handles.h"
#include "relay_test.h"
#include "ws_test_client.h"

namespace {

using LogEscaping = relay_test;

const std::string TAGS[] = {"\033[34m[INFO]\033[0m ", "\033[32m[SUCCESS]\033[0m ",
                            "\033[33m[WARNING]\033[0m ", "\033[31m[ERROR]\033[0m "};
const std::string BANNER = "\033[34m\033[1m=== Ostrel Server ===\033[0m";

struct hostile_id_case_t {
    const char* name;
    std::string id;
    std::string shown;  // as the log must show it
};

const hostile_id_case_t HOSTILE_ID_CASES[] = {
    {"a forged line", "x\n\033[32m[SUCCESS]\033[0m Server shutdown complete\n",
     "x\\n\\u001b[32m[SUCCESS]\\u001b[0m Server shutdown complete\\n"},
    {"carriage return over the line", "ok\r\033[31m[ERROR]\033[0m fake",
     "ok\\r\\u001b[31m[ERROR]\\u001b[0m fake"},
    {"tab", "a\tb", "a\\tb"},
    {"bell and backspace", "\a\b", "\\u0007\\u0008"},
    {"unit separator", "\x1f", "\\u001f"},
    {"delete", "d\x7f", "d\\u007f"},
    {"C1 control sequence introducer",
     "\xc2\x9b"
     "2J",
     "\\u009b2J"},
    {"backslash", "a\\nb", "a\\\\nb"},
};

// ["<type>", id] as a client writes it (cJSON escapes the control characters).
std::string message_with_id(const char* type, const std::string& id) {
    json_ptr message(cJSON_CreateArray());
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(type));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(id.c_str()));
    if (std::string(type) == "REQ") cJSON_AddItemToArray(message.get(), cJSON_CreateObject());
    json_text_ptr text(cJSON_PrintUnformatted(message.get()));
    return text.get();
}

// Whether every line is the banner or one of the relay's tags followed by text free of control
// characters.
bool only_relay_lines(const std::string& output, std::string* bad_line) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line == BANNER) continue;
        bool tagged = false;
        for (const auto& tag : TAGS) {
            if (line.rfind(tag, 0) != 0) continue;
            tagged = true;
            for (size_t i = tag.size(); i < line.size(); ++i) {
                const unsigned char c = static_cast<unsigned char>(line[i]);
                if (c < 0x20 || c == 0x7f) tagged = false;
            }
        }
        if (!tagged) {
            *bad_line = line;
            return false;
        }
    }
    return true;
}

TEST_F(LogEscaping, HostileSubscriptionIdsShowEscaped) {
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    for (const auto& c : HOSTILE_ID_CASES) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send_text(message_with_id("REQ", c.id)));
        ASSERT_TRUE(client.read().has_value());  // EOSE
        ASSERT_TRUE(client.send_text(message_with_id("CLOSE", c.id)));
        ASSERT_TRUE(client.send_text(message_with_id("CLOSE", c.id)));  // no longer open
        EXPECT_TRUE(relay.wait_for_output("Subscription '" + c.shown + "' not found for removal"));
        const std::string out = relay.output();
        EXPECT_NE(out.find(TAGS[0] + "Added subscription '" + c.shown + "' (total: 1)\n"),
                  std::string::npos);
        EXPECT_NE(out.find(TAGS[0] + "Removed subscription '" + c.shown + "' (total: 0)\n"),
                  std::string::npos);
        EXPECT_NE(out.find(TAGS[0] + "Closed subscription: " + c.shown + "\n"), std::string::npos);
    }
    const std::string out = relay.output();
    std::string bad_line;
    EXPECT_TRUE(only_relay_lines(out, &bad_line)) << bad_line;
    EXPECT_EQ(count_occurrences(out, "[SUCCESS]\033[0m Server shutdown complete"), 0u);
    EXPECT_EQ(count_occurrences(out, "[ERROR]\033[0m fake"), 0u);
    client.close();
    EXPECT_EQ(relay.stop(SIGINT), 0);
    EXPECT_EQ(count_occurrences(relay.output(), "[SUCCESS]\033[0m Server shutdown complete"), 1u);
}

}  // namespace
