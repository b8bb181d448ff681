// Normalisation of relay URLs: scheme://host[:port][/path][?query], nothing more. User
// information is refused rather than interpreted, as no relay URL has any.
#include "access/relay_url.h"

#include <cctype>
#include <cstdlib>

namespace {

std::string lowered(const std::string& text) {
    std::string out = text;
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // non-ASCII byte in a signed char would be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits authority into host and port (empty when none); an IPv6 host keeps its brackets.
// False when it is malformed.
bool split_authority(const std::string& authority, std::string* host, std::string* port) {
    // Stays at the end when there is no port, which lets the check below tell "host" from "host:".
    size_t host_end = authority.size();
    if (!authority.empty() && authority[0] == '[') {
        // An IPv6 host has colons of its own, so the port is looked for only after the bracket:
        // "[::1]:8080" has close 4 and host_end 5, giving "[::1]" and "8080".
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host_end = close + 1;
        if (host_end < authority.size() && authority[host_end] != ':') return false;
    } else {
        // The first colon splits, so an unbracketed "::1" has an empty host and is refused.
        const size_t colon = authority.find(':');
        if (colon != std::string::npos) host_end = colon;
    }
    *host = authority.substr(0, host_end);
    *port = host_end < authority.size() ? authority.substr(host_end + 1) : std::string();
    if (host->empty() || (host_end < authority.size() && port->empty())) return false;
    for (char c : *host) {
        if (c == '@' || c == '/' || std::isspace(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The port as digits without leading zeros; false unless it is 1 to 65535.
bool normal_port(const std::string& port, std::string* out) {
    // At most five digits keeps strtol far from overflow; "00080" passes and becomes "80", while
    // "000080" is refused.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    const long value = std::strtol(port.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return false;
    *out = std::to_string(value);
    return true;
}

}  // namespace

// Writes out only on success; a refused URL leaves it as it was.
bool normalize_relay_url(const std::string& url, std::string* out) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return false;
    const std::string scheme = lowered(url.substr(0, sep));
    if (scheme != "ws" && scheme != "wss") return false;
    std::string rest = url.substr(sep + 3);
    // Without a '#', find gives npos and substr keeps the whole text.
    rest = rest.substr(0, rest.find('#'));
    const size_t path_start = rest.find_first_of("/?");
    const std::string authority = rest.substr(0, path_start);
    std::string path = path_start == std::string::npos ? std::string() : rest.substr(path_start);
    std::string host, port;
    if (!split_authority(authority, &host, &port)) return false;
    std::string normal = scheme + "://" + lowered(host);
    if (!port.empty()) {
        std::string digits;
        if (!normal_port(port, &digits)) return false;
        if (digits != (scheme == "ws" ? "80" : "443")) normal += ":" + digits;
    }
    // Slashes are trimmed only ahead of the query, and neither part changes case: "/a//?x=/"
    // becomes "/a?x=/".
    const size_t query = path.find('?');
    std::string path_part = path.substr(0, query);
    while (!path_part.empty() && path_part.back() == '/') path_part.pop_back();
    normal += path_part;
    if (query != std::string::npos) normal += path.substr(query);
    *out = normal;
    return true;
}

// A URL that cannot be normalised matches nothing, not even an identical string, so two empty
// strings compare as different.
bool same_relay_url(const std::string& a, const std::string& b) {
    std::string na, nb;
    return normalize_relay_url(a, &na) && normalize_relay_url(b, &nb) && na == nb;
}
