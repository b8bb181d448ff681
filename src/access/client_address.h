// The client's address behind a proxy: a connection from a trusted proxy (an address or CIDR
// block the operator names) is taken to come from the address its X-Forwarded-For header gives;
// from any other peer the header is ignored and the peer's own address stands.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "metrics.h"  // address_block_t, parse_address_block

// True when address (numeric text) lies in one of blocks. An IPv4 address matches IPv4 blocks
// only, also when written IPv4-mapped ("::ffff:192.0.2.1").
bool address_in_blocks(const char* address, const std::vector<address_block_t>& blocks);

// The client's address for a connection from peer (numeric text) whose handshake carried
// forwarded_for (the X-Forwarded-For value, or null). When peer is trusted, the header's entries
// are read from the right, each added by one proxy, and the first that is not itself a trusted
// proxy is the client (the leftmost when all are); a header that is empty, longer than
// MAX_FORWARDED_HOPS entries or holds an entry that is not a numeric address is not used. The
// result is numeric text in its canonical form, or peer unchanged.
std::string choose_client_address(const char* peer, const char* forwarded_for,
                                  const std::vector<address_block_t>& trusted);

// The trusted proxies of this process; set by apply_relay_config.
extern std::vector<address_block_t> g_trusted_proxies;
