// For the tests that drive service passes directly over fake sockets: the OKs a socket was
// given, and a fault that makes SQLite roll a pass's transaction back.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/database.h"
#include "test_json.h"

// The OK messages among the bytes a socket was given, in order.
inline std::vector<std::string> ok_messages(const std::string& sent) {
    std::vector<std::string> found;
    for (size_t at = sent.find("[\"OK\""); at != std::string::npos;
         at = sent.find("[\"OK\"", at + 1)) {
        found.push_back(sent.substr(at, sent.find(']', at) + 1 - at));
    }
    return found;
}

// The relay's OK for event, as it writes it.
inline std::string ok_message(const std::string& event, bool accepted, const std::string& reason) {
    return "[\"OK\", \"" + json_string_member(event, "id") + "\", " +
           (accepted ? "true" : "false") + ", \"" + reason + "\"]";
}

// A progress handler for g_db: while *armed, interrupts the statement that inserts a delivery
// row, which makes SQLite roll back the whole transaction it runs in.
inline int interrupt_delivery_rows(void* armed) {
    if (!*static_cast<bool*>(armed)) return 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(g_db, nullptr); s != nullptr;
         s = sqlite3_next_stmt(g_db, s)) {
        if (sqlite3_stmt_busy(s) &&
            std::string(sqlite3_sql(s)).rfind("INSERT INTO event_broadcasts", 0) == 0)
            return 1;
    }
    return 0;
}
