// The schema is read once from the source tree and run on every fresh database.
#include "fuzz_db.h"

#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_check.h"

namespace {

const std::string& schema_text() {
    static const std::string text = [] {
        std::ifstream in(OSTREL_SOURCE_DIR "/db/schema.sql");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
