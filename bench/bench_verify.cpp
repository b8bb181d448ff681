// The cost of verify_event against its floor: one SHA-256 of the serialisation plus one
// libsecp256k1 BIP-340 verification of a 32-byte public key, which is secp256k1_xonly_pubkey_parse
// followed by secp256k1_schnorrsig_verify (BIP-340's Verify lifts the key; libsecp256k1's own
// verification benchmark times the same pair). The verify step alone is shown for reference.
#include <benchmark/benchmark.h>
#include <nostr_common.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <utils.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "events/event_serialize.h"
#include "events/event_verify.h"
#include "events/json_number.h"
#include "handles.h"
#include "store/event_ingest.h"

namespace {

// Times the check of a signed event against the hash and signature operations it is built on.
// make_event builds a complete signed event, and event_for keeps three sizes of it and picks one
// by the benchmark's argument, so benchmarks with the same argument work on the same bytes. Each
// benchmark takes the form it needs from that one struct: the JSON text, the serialised bytes, or
// the raw key and signature. The direct secp256k1 calls share one context, and main starts the
// nostr library before a benchmark runs.
struct bench_event_t {
    std::string json;        // the signed event
    std::string serialized;  // the bytes its id hashes
    unsigned char id[32];
    unsigned char sig[64];
    unsigned char pubkey[32];
};

secp256k1_context* bench_context() {
    // Created on the first call and then reused, so that after this call no benchmark pays for
    // building a context.
    static secp256k1_context* ctx =
        secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    return ctx;
}

std::string hex(const unsigned char* bytes, size_t count) {
    std::string out(count * 2, '\0');
    nostr_bytes_to_hex(bytes, count, out.data());
    return out;
}

// A kind-1 note with tags_count "p" tags and content_size bytes of text with a few escapes.
bench_event_t make_event(int tags_count, size_t content_size) {
    bench_event_t e{};
    unsigned char seckey[32] = {0};
    // The secret key is the number 7 in big-endian form, so all three events carry the same public
    // key and every run signs with it.
    seckey[31] = 7;
    secp256k1_keypair keypair;
    secp256k1_xonly_pubkey xonly;
    if (secp256k1_keypair_create(bench_context(), &keypair, seckey) != 1 ||
        secp256k1_keypair_xonly_pub(bench_context(), &xonly, nullptr, &keypair) != 1)
        std::abort();
    secp256k1_xonly_pubkey_serialize(bench_context(), e.pubkey, &xonly);

    json_ptr tags(cJSON_CreateArray());
    for (int i = 0; i < tags_count; ++i) {
        cJSON* tag = cJSON_CreateArray();
        cJSON_AddItemToArray(tag, cJSON_CreateString("p"));
        // Tag i repeats one hex digit 64 times: tag 10 is all "a", and tag 16 is all "0" again, so
        // the 50-tag event holds repeated values.
        cJSON_AddItemToArray(
            tag, cJSON_CreateString(std::string(64, "0123456789abcdef"[i % 16]).c_str()));
        // The array takes ownership of the tag, so only tags has to be freed.
        cJSON_AddItemToArray(tags.get(), tag);
    }
    std::string content;
    while (content.size() < content_size) content += "A \"quoted\" line of text.\n";
    // The loop adds whole 25-byte lines and can overshoot: for 280 it stops at 300, and this cuts
    // the text back to 280.
    content.resize(content_size);

    event_serialization_t text{};
    const std::string pubkey_hex = hex(e.pubkey, 32);
    // The time and kind given here must equal those put into the JSON below. If they differ, the
    // id no longer matches the event and BM_VerifyEvent reports an error.
    serialize_event_for_id(pubkey_hex.c_str(), 1700000000, 1, tags.get(), content.c_str(),
                           EVENT_ESCAPE_NIP01, &text);
    e.serialized.assign(text.text.get(), text.length);
    nostr_sha256(reinterpret_cast<const unsigned char*>(e.serialized.data()), e.serialized.size(),
                 e.id);
    // The signature covers the 32-byte id, not the serialised text. With null for the extra
    // randomness it comes out the same each time.
    secp256k1_schnorrsig_sign32(bench_context(), e.sig, e.id, &keypair, nullptr);

    json_ptr event(cJSON_CreateObject());
    cJSON_AddStringToObject(event.get(), "id", hex(e.id, 32).c_str());
    cJSON_AddStringToObject(event.get(), "pubkey", pubkey_hex.c_str());
    cJSON_AddNumberToObject(event.get(), "created_at", 1700000000);
    cJSON_AddNumberToObject(event.get(), "kind", 1);
    // The event object takes over the tags here; release() keeps the smart pointer from freeing
    // them a second time.
    cJSON_AddItemToObject(event.get(), "tags", tags.release());
    cJSON_AddStringToObject(event.get(), "content", content.c_str());
    cJSON_AddStringToObject(event.get(), "sig", hex(e.sig, 64).c_str());
    json_text_ptr printed(cJSON_PrintUnformatted(event.get()));
    e.json = printed.get();
    return e;
}

const bench_event_t& event_for(const benchmark::State& state) {
    // All three events are built on the first call, whichever size is asked for. The benchmarks
    // call this before their timed loops, so the signing is not measured.
    static const bench_event_t small = make_event(0, 32);
    static const bench_event_t typical = make_event(3, 280);
    static const bench_event_t large = make_event(50, 3000);
    switch (state.range(0)) {
        case 0:
            return small;
        case 1:
            return typical;
        default:
            return large;
    }
}

void label(benchmark::State& state, const bench_event_t& e) {
    state.SetLabel(std::to_string(e.serialized.size()) + " B serialised");
}

// The relay's whole check, the parsed event given.
void BM_VerifyEvent(benchmark::State& state) {
    const bench_event_t& e = event_for(state);
    json_ptr event(cJSON_Parse(e.json.c_str()));
    // Checked once before timing, where 0 means valid. After SkipWithError the loop below runs no
    // iterations, so a rejected event gives an error and not a misleadingly short time.
    if (verify_event(event.get()) != 0) state.SkipWithError("event does not verify");
    for (auto _ : state) benchmark::DoNotOptimize(verify_event(event.get()));
    label(state, e);
}

// For reference: the SHA-256 and the verify step with a key parsed beforehand.
void BM_Sha256PlusVerifyOfParsedKey(benchmark::State& state) {
    const bench_event_t& e = event_for(state);
    secp256k1_xonly_pubkey key;
    // Parsing ahead of the loop leaves the work of lifting the key to a curve point out of the
    // time. That is the difference from the floor benchmark.
    if (secp256k1_xonly_pubkey_parse(bench_context(), &key, e.pubkey) != 1) std::abort();
    unsigned char digest[32];
    for (auto _ : state) {
        nostr_sha256(reinterpret_cast<const unsigned char*>(e.serialized.data()),
                     e.serialized.size(), digest);
        benchmark::DoNotOptimize(
            secp256k1_schnorrsig_verify(bench_context(), e.sig, digest, 32, &key));
    }
    label(state, e);
}

// The floor: one SHA-256 and one libsecp256k1 verification of the 32-byte key.
void BM_Floor_Sha256PlusVerify(benchmark::State& state) {
    const bench_event_t& e = event_for(state);
    unsigned char digest[32];
    for (auto _ : state) {
        // The key is parsed again in each iteration, because a verifier that receives 32 raw bytes
        // has to pay for that too.
        secp256k1_xonly_pubkey key;
        benchmark::DoNotOptimize(secp256k1_xonly_pubkey_parse(bench_context(), &key, e.pubkey));
        nostr_sha256(reinterpret_cast<const unsigned char*>(e.serialized.data()),
                     e.serialized.size(), digest);
        benchmark::DoNotOptimize(
            secp256k1_schnorrsig_verify(bench_context(), e.sig, digest, 32, &key));
    }
    label(state, e);
}

// The pieces, to see where the difference goes.
void BM_XonlyPubkeyParse(benchmark::State& state) {
    const bench_event_t& e = event_for(state);
    for (auto _ : state) {
        secp256k1_xonly_pubkey key;
        benchmark::DoNotOptimize(secp256k1_xonly_pubkey_parse(bench_context(), &key, e.pubkey));
    }
}

void BM_Serialize(benchmark::State& state) {
    const bench_event_t& e = event_for(state);
    json_ptr event(cJSON_Parse(e.json.c_str()));
    const std::string pubkey = hex(e.pubkey, 32);
    // tags and content point into event, which therefore has to stay alive until the loop is over.
    const cJSON* tags = cJSON_GetObjectItem(event.get(), "tags");
    const char* content = cJSON_GetObjectItem(event.get(), "content")->valuestring;
    for (auto _ : state) {
        // A new result for each iteration, so that allocating and freeing its buffer is part of
        // the measured cost.
        event_serialization_t text{};
        serialize_event_for_id(pubkey.c_str(), 1700000000, 1, tags, content, EVENT_ESCAPE_NIP01,
                               &text);
        benchmark::DoNotOptimize(text.text.get());
    }
    label(state, e);
}

BENCHMARK(BM_VerifyEvent)->DenseRange(0, 2);
BENCHMARK(BM_Floor_Sha256PlusVerify)->DenseRange(0, 2);
BENCHMARK(BM_Sha256PlusVerifyOfParsedKey)->DenseRange(0, 2);
// One size is enough here: the key has 32 bytes and is the same in all three events.
BENCHMARK(BM_XonlyPubkeyParse)->Arg(1);
BENCHMARK(BM_Serialize)->DenseRange(0, 2);

}  // namespace

int main(int argc, char** argv) {
    if (nostr_init() != 0) {
        std::fprintf(stderr, "nostr_init failed\n");
        return 1;
    }
    // Takes the benchmark flags out of argv before the run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    nostr_cleanup();
    return 0;
}
