// The authentication settings' process-wide record and the lookup of a restricted kind, which
// every stored answer and every live delivery of a restricted relay asks.
#include "access/auth_settings.h"

#include <algorithm>

auth_settings_t g_auth_settings = default_auth_settings();

auth_settings_t default_auth_settings() {
    auth_settings_t settings{};
    settings.challenge = AUTH_CHALLENGE_ON_CONNECT;
    settings.restricted_kinds = {4, 1059};
    return settings;
}

bool is_restricted_kind(int32_t kind) {
    if (!g_auth_settings.restricted_reads) return false;
    const std::vector<int32_t>& kinds = g_auth_settings.restricted_kinds;
    return std::binary_search(kinds.begin(), kinds.end(), kind);
}
