// An in-memory database with the relay's schema, for the targets that store or query events.
#pragma once

#include <sqlite3.h>

// Opens a fresh in-memory database and runs db/schema.sql on it. Aborts when it cannot.
sqlite3* open_schema_database();
