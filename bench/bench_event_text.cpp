// The EVENT message of a typical stored row and of a typical live event, written by the text
// writers and, for comparison, built as a cJSON tree and printed as the relay did before.
// After the usual table the program prints the speed of each writer over the cJSON way.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <string>

#include "events/event_text.h"
#include "handles.h"

namespace {

// Two pairs of benchmarks make the same kind of EVENT message for subscription "sub", one pair
// from a stored SQLite row and one from a parsed event. Within a pair, one side builds and prints
// a cJSON tree and the other calls the text writers. The input is prepared before the timed loop,
// so only the message work is measured. RatioReporter gathers CPU times by benchmark name during
// the run and divides them in Finalize, so renaming a benchmark means changing the names built
// there too.
const std::string HEX64(64, 'a');
// The line break and the quotes need JSON escapes and the emoji is one four-byte UTF-8 character,
// so the content cannot simply be copied through. The space after \x80 also ends that escape: a
// hex digit there would be read as part of it.
const std::string CONTENT =
    "GM nostr! A typical note of a couple of hundred bytes, with a line break\nand "
    "\"quotes\", a link https://example.com/some/path?q=1 and an emoji \xf0\x9f\x98\x80 at the "
    "end of it, as most notes carry one or two of each.";

std::string tags_text() {
    json_ptr tags(cJSON_Parse(("[[\"e\",\"" + HEX64 + "\",\"wss://relay.example.com\"],[\"p\",\"" +
                               HEX64 + "\"],[\"t\",\"nostr\"]]")
                                  .c_str()));
    // cJSON_Print puts a space after each comma in an array, so this text differs from the compact
    // literal above. The stored row and the live event both use it.
    json_text_ptr printed(cJSON_Print(tags.get()));
    return printed.get();
}

// One row in an in-memory table, stepped and kept: the columns as the stored query reads them.
struct stored_row_t {
    sqlite3* db = nullptr;
    stmt_ptr stmt;
    stored_row_t() {
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db,
                     "CREATE TABLE events (id TEXT, pubkey TEXT, created_at INTEGER, kind INTEGER, "
                     "content TEXT, sig TEXT, tags TEXT)",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* raw = nullptr;
        // The five placeholders are id, pubkey, content, sig and tags; created_at and kind are
        // literals, so bind index 3 is content although it is the fifth column.
        sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?, ?, 1700000000, 1, ?, ?, ?)", -1, &raw,
                           nullptr);
        const std::string sig = HEX64 + HEX64, tags = tags_text();
        sqlite3_bind_text(raw, 1, HEX64.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 2, HEX64.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 3, CONTENT.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 4, sig.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 5, tags.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(raw);
        sqlite3_finalize(raw);
        sqlite3_prepare_v2(db, "SELECT * FROM events", -1, &raw, nullptr);
        stmt.reset(raw);
        // Stepped once and never again: the statement stays on its row, and every iteration can
        // read the same columns without running the query.
        sqlite3_step(raw);
    }
    ~stored_row_t() {
        // The statement has to be finalized before the close. sqlite3_close refuses a connection
        // with open statements, and the member's own destructor would run only after this body.
        stmt.reset();
        sqlite3_close(db);
    }
};

// The pointer belongs to SQLite and is good only until the statement is stepped, reset or
// finalized. An SQL NULL gives a null pointer.
const char* column(sqlite3_stmt* stmt, int i) {
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
}

void BM_StoredRow_CJsonTree(benchmark::State& state) {
    stored_row_t row;
    sqlite3_stmt* stmt = row.stmt.get();
    for (auto _ : state) {
        json_ptr message(cJSON_CreateArray());
        cJSON_AddItemToArray(message.get(), cJSON_CreateString("EVENT"));
        cJSON_AddItemToArray(message.get(), cJSON_CreateString("sub"));
        cJSON* event = cJSON_CreateObject();
        cJSON_AddStringToObject(event, "id", column(stmt, 0));
        cJSON_AddStringToObject(event, "pubkey", column(stmt, 1));
        // cJSON keeps numbers as doubles, which hold integers up to 2^53 exactly, so 1700000000
        // loses nothing.
        cJSON_AddNumberToObject(event, "created_at",
                                static_cast<double>(sqlite3_column_int64(stmt, 2)));
        cJSON_AddNumberToObject(event, "kind", static_cast<double>(sqlite3_column_int64(stmt, 3)));
        cJSON_AddStringToObject(event, "content", column(stmt, 4));
        cJSON_AddStringToObject(event, "sig", column(stmt, 5));
        // The column holds JSON text, which must become nodes before it can join the tree, so this
        // parse is part of the measured cost.
        cJSON_AddItemToObject(event, "tags", cJSON_Parse(column(stmt, 6)));
        // From here message owns event, and the whole tree is freed at the end of the iteration,
        // inside the timed loop.
        cJSON_AddItemToArray(message.get(), event);
        json_text_ptr text(cJSON_Print(message.get()));
        benchmark::DoNotOptimize(text.get());
    }
}

void BM_StoredRow_Text(benchmark::State& state) {
    stored_row_t row;
    text_buffer_t buffer{};
    // Declared after the buffer, the guard is destroyed before it.
    text_buffer_guard guard(&buffer);
    for (auto _ : state) {
        text_buffer_reset(&buffer);
        write_stored_event_message(&buffer, "sub", row.stmt.get(), 0);
        benchmark::DoNotOptimize(buffer.data);
    }
}

json_ptr live_event() {
    // tags_text() goes in without quotes because it is already a JSON array. The doubled backslash
    // leaves \n in the JSON, which the parser turns into a real line break.
    const std::string text = "{\"id\":\"" + HEX64 + "\",\"pubkey\":\"" + HEX64 +
                             "\",\"created_at\":1700000000,\"kind\":1,\"tags\":" + tags_text() +
                             ",\"content\":\"GM\\nnostr\",\"sig\":\"" + HEX64 + HEX64 + "\"}";
    return json_ptr(cJSON_Parse(text.c_str()));
}

void BM_LiveEvent_CJsonTree(benchmark::State& state) {
    json_ptr event = live_event();
    for (auto _ : state) {
        json_ptr message(cJSON_CreateArray());
        cJSON_AddItemToArray(message.get(), cJSON_CreateString("EVENT"));
        cJSON_AddItemToArray(message.get(), cJSON_CreateString("sub"));
        // The reference node shares the event's fields instead of copying them, and deleting
        // message leaves them alone, so the one parsed event serves every iteration.
        cJSON_AddItemToArray(message.get(), cJSON_CreateObjectReference(event->child));
        json_text_ptr text(cJSON_Print(message.get()));
        benchmark::DoNotOptimize(text.get());
    }
}

void BM_LiveEvent_Text(benchmark::State& state) {
    json_ptr event = live_event();
    // The tags are printed once, before the loop; the writer below receives them as finished text.
    const std::string tags = tags_text();
    text_buffer_t object{}, message{};
    text_buffer_guard object_guard(&object), message_guard(&message);
    for (auto _ : state) {
        text_buffer_reset(&object);
        text_buffer_reset(&message);
        // The object comes first because the message wraps its finished bytes, passed on by
        // pointer and length.
        write_live_event_object(&object, event.get(), tags.c_str());
        write_event_message(&message, "sub", object.data, object.length);
        benchmark::DoNotOptimize(message.data);
    }
}

BENCHMARK(BM_StoredRow_CJsonTree);
BENCHMARK(BM_StoredRow_Text);
BENCHMARK(BM_LiveEvent_CJsonTree);
BENCHMARK(BM_LiveEvent_Text);

// Console output plus the speed of each text writer over its cJSON way (cJSON time / ours).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // A name reported again replaces its earlier time. Both sides of a pair use the default
        // time unit, so the units cancel in the ratio.
        for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nSpeed over the cJSON tree (cJSON time / text time):\n");
        for (const char* what : {"StoredRow", "LiveEvent"}) {
            const auto tree = times_.find(std::string("BM_") + what + "_CJsonTree");
            const auto text = times_.find(std::string("BM_") + what + "_Text");
            // A pair is left out when a filter ran only one side, and a zero time is never divided
            // by. With 1500 ns for the tree and 500 ns for the text, the line below prints 3.00x.
            if (tree == times_.end() || text == times_.end() || text->second <= 0) continue;
            std::printf("  %-10s %.2fx\n", what, tree->second / text->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
