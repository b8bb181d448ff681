// The schema is read once from the source tree and run on every fresh database.
#include "fuzz_db.h"

#include <fstream>
#include <string>

#include "fuzz_check.h"

namespace {

// The schema's SQL: its lines for the sqlite3 shell (".bail on") are no SQL and are left out.
const std::string& schema_text() {
    static const std::string text = [] {
        std::ifstream in(OSTREL_SOURCE_DIR "/db/schema.sql");
        std::string sql;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind('.', 0) != 0) sql += line + "\n";
        }
        return sql;
    }();
    return text;
}

}  // namespace

sqlite3* open_schema_database() {
    FUZZ_CHECK(!schema_text().empty());
    sqlite3* db = nullptr;
    FUZZ_CHECK(sqlite3_open(":memory:", &db) == SQLITE_OK);
    FUZZ_CHECK(sqlite3_exec(db, schema_text().c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
    return db;
}
