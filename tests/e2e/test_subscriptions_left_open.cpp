// Audit rows of a relay that was killed: the "created" rows its open subscriptions left without
// an end are closed when the relay next starts, with one line saying how many.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "relay_test.h"
#include "sqlite_fixture.h"
#include "ws_test_client.h"

namespace {

// Takes one database through three runs of the relay: the first is killed with two subscriptions
// open and one closed, the second has to end the open ones, the third finds none. Clients act over
// websockets, while the checks read the subscription_events rows straight from the database file
// and the relay's start-up lines from its output.
struct SubscriptionsLeftOpen : relay_test {
    void subscribe(ws_test_client& client, const std::string& id) {
        ASSERT_TRUE(client.send_text("[\"REQ\",\"" + id + "\",{\"kinds\":[1]}]"));
        std::optional<std::string> message;
        // Skips stored events up to the EOSE; a read that gives nothing also ends the loop and
        // leaves message empty, which the assertion below reports.
        while ((message = client.read()) && message->rfind("[\"EOSE\"", 0) != 0) {
        }
        ASSERT_TRUE(message.has_value()) << "no EOSE for " << id;
    }
    // column is pasted in as SQL, so an expression works as well as a name. The 'created'
    // condition keeps out the 'closed' row that a CLOSE adds under the same id.
    std::string created(const std::string& id, const char* column) {
        return sql_value(relay.db_path(), std::string("SELECT ") + column +
                                              " FROM subscription_events WHERE event_type = "
                                              "'created' AND subscription_id = '" +
                                              id + "'");
    }
};

const std::string DB_LINE = "\033[32m[SUCCESS]\033[0m Database connection established\n";
const std::string START_LINE = "\033[34m[INFO]\033[0m Starting relay server...\n";

TEST_F(SubscriptionsLeftOpen, ClosedAtTheNextStartUp) {
    ws_test_client client, other;
    ASSERT_TRUE(client.connect(relay.port));
    ASSERT_TRUE(other.connect(relay.port));
    subscribe(client, "open-a");
    subscribe(client, "open-b");
    subscribe(other, "closed");
    ASSERT_TRUE(other.send_text(R"(["CLOSE","closed"])"));
    // CLOSE is not answered here, so the log line is the sign that it was handled before the row
    // is read.
    ASSERT_TRUE(relay.wait_for_output("Closed subscription: closed"));
    const std::string closed_end = created("closed", "ended_at");
    ASSERT_NE(closed_end, "NULL");
    // SIGKILL cannot be caught, so the relay gets no chance to end its subscriptions itself.
    EXPECT_EQ(relay.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(created("open-a", "ended_at"), "NULL");
    EXPECT_EQ(created("open-b", "ended_at"), "NULL");
    // As if the count had been written while the subscription was open.
    std::string error;
    ASSERT_TRUE(sql_exec(relay.db_path(),
                         "UPDATE subscription_events SET events_sent = 7 "
                         "WHERE subscription_id = 'open-b'",
                         &error))
        << error;

    ASSERT_TRUE(relay.start());
    // Searched as one string, so the three lines must be adjacent; "closed" already has an end and
    // is not among the 2.
    EXPECT_NE(relay.output().find(DB_LINE +
                                  "\033[34m[INFO]\033[0m Closed 2 subscriptions left open by an "
                                  "earlier run\n" +
                                  START_LINE),
              std::string::npos);
    struct left_open_case_t {
        const char* id;
        const char* events_sent;
    };
    for (const auto& c : {left_open_case_t{"open-a", "0"}, left_open_case_t{"open-b", "7"}}) {
        SCOPED_TRACE(c.id);
        EXPECT_NE(created(c.id, "ended_at"), "NULL");
        EXPECT_EQ(created(c.id, "ended_at >= logged_at"), "1");
        EXPECT_EQ(created(c.id, "events_sent"), c.events_sent);
    }
    EXPECT_EQ(created("closed", "ended_at"), closed_end);
    // The one row is from the client's CLOSE: start-up fills in ended_at but adds no 'closed'
    // rows.
    EXPECT_EQ(sql_value(relay.db_path(),
                        "SELECT count(*) FROM subscription_events WHERE event_type = 'closed'"),
              "1");
    EXPECT_EQ(relay.stop(SIGINT), 0);

    // Nothing left open: the usual start-up lines.
    ASSERT_TRUE(relay.start());
    EXPECT_NE(relay.output().find(DB_LINE + START_LINE), std::string::npos);
    EXPECT_EQ(relay.output().find("left open"), std::string::npos);
}

}  // namespace
