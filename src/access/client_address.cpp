// Address blocks and the choice of the client's address from a proxy's X-Forwarded-For header.
// Every address passes through inet_pton and inet_ntop, so what reaches the log, the audit
// tables and the rate limiter's keys is a canonical numeric address, never the header's text.
#include "access/client_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "relay_limits.h"

std::vector<address_block_t> g_trusted_proxies;

namespace {

constexpr unsigned char IPV4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Parses a numeric address; an IPv4-mapped IPv6 address is taken as the IPv4 address it maps.
bool parse_address(const std::string& text, address_block_t* out) {
    std::memset(out, 0, sizeof *out);
    if (inet_pton(AF_INET, text.c_str(), out->bytes) == 1) {
        out->family = AF_INET;
        out->prefix_bits = 32;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), out->bytes) != 1) return false;
    out->family = AF_INET6;
    out->prefix_bits = 128;
    if (std::memcmp(out->bytes, IPV4_MAPPED, sizeof IPV4_MAPPED) == 0) {
        std::memmove(out->bytes, out->bytes + 12, 4);
        std::memset(out->bytes + 4, 0, 12);
        out->family = AF_INET;
        out->prefix_bits = 32;
    }
    return true;
}

bool in_block(const address_block_t& address, const address_block_t& block) {
    if (address.family != block.family) return false;
    const int whole = block.prefix_bits / 8;
    if (std::memcmp(address.bytes, block.bytes, static_cast<size_t>(whole)) != 0) return false;
    const int rest = block.prefix_bits % 8;
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (address.bytes[whole] & mask) == (block.bytes[whole] & mask);
}

bool in_any(const address_block_t& address, const std::vector<address_block_t>& blocks) {
    for (const address_block_t& block : blocks)
        if (in_block(address, block)) return true;
    return false;
}

std::string canonical_text(const address_block_t& address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (inet_ntop(address.family, address.bytes, text, sizeof text) == nullptr) return "";
    return text;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The header's entries, left to right; false when there are too many or one is not an address.
bool forwarded_entries(const char* header, std::vector<address_block_t>* entries) {
    const std::string text(header);
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        address_block_t entry;
        if (static_cast<int>(entries->size()) == MAX_FORWARDED_HOPS ||
            !parse_address(trimmed(text.substr(start, comma - start)), &entry))
            return false;
        entries->push_back(entry);
        start = comma + 1;
    }
    return !entries->empty();
}

}  // namespace

bool address_in_blocks(const char* address, const std::vector<address_block_t>& blocks) {
    address_block_t parsed;
    return address != nullptr && parse_address(address, &parsed) && in_any(parsed, blocks);
}

std::string choose_client_address(const char* peer, const char* forwarded_for,
                                  const std::vector<address_block_t>& trusted) {
    const std::string own = peer != nullptr ? peer : "";
    if (forwarded_for == nullptr || trusted.empty() || !address_in_blocks(peer, trusted))
        return own;
    std::vector<address_block_t> entries;
    if (!forwarded_entries(forwarded_for, &entries)) return own;
    size_t i = entries.size() - 1;
    while (i > 0 && in_any(entries[i], trusted)) --i;
    const std::string chosen = canonical_text(entries[i]);
    return chosen.empty() ? own : chosen;
}
