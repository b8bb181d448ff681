// The event rules' settings: the process-wide record and the command-line options that set it,
// one table serving both the parser and --help.
#include "relay_settings.h"

#include <cstring>

// Starts as a copy of the constexpr defaults, so it is filled before any code runs.
// apply_setting_option changes it only when a caller passes its address.
relay_settings_t g_relay_settings = DEFAULT_RELAY_SETTINGS;

namespace {

struct setting_option_t {
    const char* name;
    // A pointer to member, so that one loop can set whichever flag the row names.
    bool relay_settings_t::*field;
    bool value;
};

// Each row moves a different field away from its default, so options may be repeated or come in
// any order.
constexpr setting_option_t SETTING_OPTIONS[] = {
    {"--replaceable", &relay_settings_t::replaceable, true},
    {"--ephemeral", &relay_settings_t::ephemeral, true},
    {"--deletion", &relay_settings_t::deletion, true},
    {"--expiration", &relay_settings_t::expiration, true},
    {"--no-count", &relay_settings_t::count, false},
};

// Written apart from the table above: a new row needs its own line here.
constexpr const char* SETTING_OPTIONS_HELP =
    "  --replaceable      Keep one version of each replaceable (0, 3, 10000-19999) and\n"
    "                     addressable (30000-39999) event; prunes older versions at start-up\n"
    "  --ephemeral        Send events of kinds 20000-29999 live only, never store them\n"
    "  --deletion         Honour deletion requests (kind 5) by id and by address\n"
    "  --expiration       Refuse, hide and prune events whose expiration tag has passed\n"
    "  --no-count         Drop COUNT messages instead of answering them\n";

}  // namespace

bool apply_setting_option(const char* arg, relay_settings_t* settings) {
    if (arg == nullptr || settings == nullptr) return false;
    for (const setting_option_t& option : SETTING_OPTIONS) {
        // The whole argument must match: "--deletion=1" returns false and leaves settings
        // unchanged.
        if (std::strcmp(arg, option.name) != 0) continue;
        settings->*option.field = option.value;
        return true;
    }
    return false;
}

const char* setting_options_help(void) { return SETTING_OPTIONS_HELP; }
