/* A program outside the tree that links the installed library: it starts the library, hashes
 * "abc" and compares the digest with FIPS 180-2's, names an error and stops the library. It
 * includes the headers as the README shows, and checks that the package puts only the prefix's
 * include directory on the path, not the headers' own (whose bare names would reach every file
 * of the consumer). */
#include <ostrel/nostr_common.h>
#include <ostrel/utils.h>
#include <stdio.h>
#include <string.h>

#if defined(__has_include)
#if __has_include(<nostr_common.h>)
#error "the package puts include/ostrel itself on the include path: bare header names reach"
#endif
#endif

int main(void) {
    static const char expected[] =
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    unsigned char digest[32];
    char hex[65];
    if (nostr_init() != NOSTR_SUCCESS) return 1;
    if (nostr_sha256((const unsigned char*)"abc", 3, digest) != 0) return 2;
    nostr_bytes_to_hex(digest, sizeof digest, hex);
    if (strcmp(hex, expected) != 0) return 3;
    if (strcmp(nostr_strerror(NOSTR_ERROR_INVALID_INPUT), "Invalid input") != 0) return 4;
    nostr_cleanup();
    puts("installed library: ok");
    return 0;
}
