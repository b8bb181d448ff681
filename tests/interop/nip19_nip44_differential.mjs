// Differential check of the library's NIP-19 and NIP-44 against nostr-tools on seeded random
// inputs, both directions: each side decodes what the other encoded, and NIP-44 payloads under
// a fixed nonce must match byte for byte. Usage: node nip19_nip44_differential.mjs <nip_tool>
// [seed]. Prints the seed; exits 1 on the first mismatch.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { getPublicKey, nip19, nip44 } from 'nostr-tools';

const bytesToHex = (b) => Buffer.from(b).toString('hex');

const tool = process.argv[2];
const seed = Number(process.argv[3] ?? Math.floor(Math.random() * 2 ** 32));
console.log(`seed ${seed}`);

// mulberry32: a small seeded generator, enough for test inputs.
let state = seed >>> 0;
function random() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
}
const int = (n) => Math.floor(random() * n);
const bytes = (n) => Uint8Array.from({ length: n }, () => int(256));
const secretKey = () => {
  for (;;) {
    const k = bytes(32);
    try { getPublicKey(k); return k; } catch { /* out of range: draw again */ }
  }
};
// Random text of code points: ASCII mostly, then two-, three- and four-byte UTF-8 (no surrogates).
function text(length) {
  let s = '';
  for (let i = 0; i < length; ++i) {
    const r = random();
    const cp = r < 0.7 ? 32 + int(95) : r < 0.8 ? 0x80 + int(0x780) : r < 0.95 ? 0xe000 + int(0x1000) : 0x1f300 + int(0x300);
    s += String.fromCodePoint(cp);
  }
  return s;
}
const relay = () => `wss://${text(1 + int(20)).replace(/[^a-z0-9]/gi, 'r').toLowerCase()}.example`;

const child = spawn(tool, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: child.stdout });
const waiting = [];
lines.on('line', (line) => waiting.shift()(JSON.parse(line)));
const ask = (request) => new Promise((resolve) => {
  waiting.push(resolve);
  child.stdin.write(JSON.stringify(request) + '\n');
});

let checks = 0;
function expectEqual(what, ours, theirs, context) {
  checks++;
  if (JSON.stringify(ours) === JSON.stringify(theirs)) return;
  console.error(`MISMATCH ${what} (seed ${seed})\n ours:   ${JSON.stringify(ours)}\n theirs: ${JSON.stringify(theirs)}\n input:  ${JSON.stringify(context)}`);
  child.kill();
  process.exit(1);
}

async function bareKeys() {
  const encoders = { npub: (b) => nip19.npubEncode(bytesToHex(b)), nsec: nip19.nsecEncode, note: (b) => nip19.noteEncode(bytesToHex(b)) };
  for (const [prefix, encode] of Object.entries(encoders)) {
    const b = bytes(32);
    const theirs = encode(b);
    const ours = await ask({ op: 'nip19_encode', prefix, hex: bytesToHex(b) });
    expectEqual(`${prefix} text`, ours.text, theirs, bytesToHex(b));
    const back = await ask({ op: 'nip19_decode', text: theirs });
    expectEqual(`${prefix} decode`, [back.prefix, back.hex], [prefix, bytesToHex(b)], theirs);
  }
}

// Fields as nostr-tools' decode gives them, from our decode of a text.
function oursAsTheirs(d) {
  if (d.error !== undefined) return d;
  if (d.type === 'nprofile') return { type: d.type, data: { pubkey: d.special, relays: d.relays } };
  if (d.type === 'nevent') return { type: d.type, data: { id: d.special, relays: d.relays, author: d.author, kind: d.kind } };
  return { type: d.type, data: { identifier: d.identifier, pubkey: d.author, kind: d.kind, relays: d.relays } };
}

function randomEntity() {
  const relays = Array.from({ length: int(6) }, relay);
  const kind = random() < 0.2 ? 2 ** 32 - 1 - int(10) : int(40000);
  const type = ['nprofile', 'nevent', 'naddr'][int(3)];
  if (type === 'nprofile') return { type, data: { pubkey: bytesToHex(bytes(32)), relays } };
  if (type === 'nevent') {
    return { type, data: { id: bytesToHex(bytes(32)), relays, author: random() < 0.5 ? bytesToHex(bytes(32)) : undefined, kind: random() < 0.5 ? kind : undefined } };
  }
  return { type, data: { identifier: random() < 0.1 ? '' : text(int(60)), pubkey: bytesToHex(bytes(32)), kind, relays } };
}

async function entities() {
  const entity = randomEntity();
  const { type, data } = entity;
  const theirsText = type === 'nprofile' ? nip19.nprofileEncode(data) : type === 'nevent' ? nip19.neventEncode(data) : nip19.naddrEncode(data);
  const request = { op: 'entity_encode', type, relays: data.relays, kind: data.kind };
  if (type === 'naddr') Object.assign(request, { identifier: data.identifier, author: data.pubkey });
  else Object.assign(request, { special: data.pubkey ?? data.id, author: data.author });
  const oursText = (await ask(request)).text;
  const normal = (x) => JSON.parse(JSON.stringify(x));  // drops undefined fields
  expectEqual(`${type}: nostr-tools decodes ours`, normal(nip19.decode(oursText)), normal(entity), oursText);
  const decoded = await ask({ op: 'entity_decode', text: theirsText });
  expectEqual(`${type}: we decode nostr-tools'`, normal(oursAsTheirs(decoded)), normal(entity), theirsText);
}

async function payloads() {
  const a = secretKey(), b = secretKey();
  const theirsKey = nip44.getConversationKey(a, getPublicKey(b));
  const ours = await ask({ op: 'conversation_key', secret: bytesToHex(a), public: getPublicKey(b) });
  expectEqual('conversation key', ours.key, bytesToHex(theirsKey), bytesToHex(a));
  const length = random() < 0.05 ? 20000 + int(20000) : 1 + int(random() < 0.5 ? 40 : 1500);
  const plaintext = text(length);
  const utf8 = new TextEncoder().encode(plaintext);
  if (utf8.length > 65535) return;
  const nonce = bytes(32);
  const theirsPayload = nip44.encrypt(plaintext, theirsKey, nonce);
  const oursPayload = (await ask({ op: 'encrypt', key: ours.key, nonce: bytesToHex(nonce), plaintext_hex: bytesToHex(utf8) })).payload;
  expectEqual('payload under a fixed nonce', oursPayload, theirsPayload, { key: ours.key, nonce: bytesToHex(nonce), length: utf8.length });
  const fresh = nip44.encrypt(plaintext, theirsKey);
  const back = await ask({ op: 'decrypt', key: ours.key, payload: fresh });
  expectEqual('we decrypt nostr-tools', back.plaintext_hex, bytesToHex(utf8), fresh);
  expectEqual('nostr-tools decrypts ours', nip44.decrypt(oursPayload, theirsKey), plaintext, oursPayload);
  // One character changed: both refuse. A change in the padding bits of the last character
  // before '=' leaves the bytes as they were under a lenient decoder, as nostr-tools' is, so it
  // takes that payload; ours refuses Base64 that is not in its one canonical form.
  const at = int(fresh.length - 2);
  const swapped = fresh[at] === 'A' ? 'B' : 'A';
  const altered = fresh.slice(0, at) + swapped + fresh.slice(at + 1);
  const sameBytes = Buffer.from(altered, 'base64').equals(Buffer.from(fresh, 'base64'));
  let theirsRefused = false;
  try { nip44.decrypt(altered, theirsKey); } catch { theirsRefused = true; }
  const oursAltered = await ask({ op: 'decrypt', key: ours.key, payload: altered });
  expectEqual('altered payload refused', [oursAltered.error !== undefined, theirsRefused || sameBytes], [true, true], altered);
}

for (let i = 0; i < 300; ++i) {
  await bareKeys();
  await entities();
  await payloads();
}
child.stdin.end();
console.log(`${checks} checks agree with nostr-tools`);
