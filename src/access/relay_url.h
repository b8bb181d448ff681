// Relay URLs compared as clients write them: an AUTH event names the relay it was made for, and
// "wss://Relay.example.com:443/" is the same relay as "wss://relay.example.com".
#pragma once

#include <string>

// The normal form of a ws:// or wss:// URL: scheme and host in lower case, the scheme's default
// port (80 for ws, 443 for wss) left out, trailing slashes of the path removed; the path and
// the query keep their case, and a fragment is dropped. False (out untouched) for any other
// scheme, a missing or malformed host, or a port that is not 1 to 65535.
bool normalize_relay_url(const std::string& url, std::string* out);

// True when both are relay URLs with the same normal form.
bool same_relay_url(const std::string& a, const std::string& b);
