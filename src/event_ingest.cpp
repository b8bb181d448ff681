// Event ingestion (being built): refuses every event for now.
#include "event_ingest.h"

int handle_event_message(cJSON*, const char** ok_message) {
    if (ok_message != nullptr) *ok_message = "error: failed to store event";
    return -1;
}
