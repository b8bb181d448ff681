// The event rules an operator turns on: one process-wide record, filled from the command line
// today and meant to be filled from a configuration file later. Every rule but COUNT is off by
// default, which keeps every version of every event, as an archive for the subscription audit.
#pragma once

struct relay_settings_t {
    // One stored version per replaceable key (pubkey, kind) and addressable key (pubkey, kind,
    // d tag): a newer version replaces the older ones, an older one is refused.
    bool replaceable;
    // Events of kinds 20000-29999 go live only: never stored, never in a stored answer.
    bool ephemeral;
    // Kind 5 requests delete their author's events by id and by address, and the relay refuses
    // what they deleted when it is sent again.
    bool deletion;
    // Events whose expiration tag has passed are refused, left out of answers and pruned.
    bool expiration;
    // COUNT messages are answered (otherwise dropped, as other unknown messages are).
    bool count;
};

// The settings of this process. Set before the relay serves; read everywhere after.
extern relay_settings_t g_relay_settings;

// The settings of a relay that no one has configured.
constexpr relay_settings_t DEFAULT_RELAY_SETTINGS = {false, false, false, false, true};

// Sets the setting that a command-line option names ("--replaceable", "--no-count", ...) in
// settings. True when arg is one of them.
bool apply_setting_option(const char* arg, relay_settings_t* settings);

// The lines of --help that describe the options of apply_setting_option, each ending in '\n'.
const char* setting_options_help(void);
