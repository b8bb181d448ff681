// Writes ../vectors/nostr_tools_events.json: events signed by nostr-tools (an independent
// client), each with the serialisation nostr-tools hashed and the relay's expected verdict.
// Run once with `node make_fixtures.mjs`; the output is committed, so signatures (which use
// fresh auxiliary randomness) do not change between runs of the tests.
import { createHash, webcrypto } from 'node:crypto'
import { writeFileSync } from 'node:fs'
import { finalizeEvent, serializeEvent, verifyEvent } from 'nostr-tools/pure'

if (!globalThis.crypto) globalThis.crypto = webcrypto  // node 18

const secretKey = (n) => createHash('sha256').update(`ostrel fixture key ${n}`).digest()

const cases = [
  { name: 'plain note', kind: 1, content: 'Hello from nostr-tools' },
  { name: 'empty content and tags', kind: 1, content: '' },
  { name: 'metadata with JSON content', kind: 0,
    content: JSON.stringify({ name: 'al"ice', about: 'line\nbreak \\ and "quotes"', picture: 'https://x/y.png' }) },
  { name: 'contact list of 50 p tags', kind: 3, content: '',
    tags: Array.from({ length: 50 }, (_, i) => ['p', createHash('sha256').update(`p${i}`).digest('hex'), 'wss://relay.example/', `pet${i}`]) },
  { name: 'reaction with e and p tags', kind: 7, content: '+',
    tags: [['e', 'a'.repeat(64), '', 'root'], ['p', 'b'.repeat(64)], ['k', '1']] },
  { name: 'emoji and other scripts', kind: 1,
    content: '\u{1F600}\u{1F469}\u200D\u{1F4BB} \u65E5\u672C\u8A9E \u05E9\u05DC\u05D5\u05DD e\u0301 \u2028\u2029 \uFEFF' },
  { name: 'the seven escapes', kind: 1, content: 'quote " backslash \\ nl \n cr \r tab \t bs \b ff \f slash /' },
  { name: 'other control characters', kind: 1,
    content: Array.from({ length: 32 }, (_, i) => String.fromCharCode(i)).join('').slice(1) + '\u007f' },
  { name: 'control characters in tags', kind: 1, content: 'x', tags: [['t', 'a\u0001b\u001f'], ['alt', 'esc \u001b[0m']] },
  { name: 'NUL in content', kind: 1, content: 'before\u0000after', refused: 'invalid: event id does not match' },
  { name: 'long content', kind: 30023, content: 'Lorem ipsum dolor sit amet. '.repeat(400),
    tags: [['d', 'article-1'], ['title', 'A long "article"']] },
  { name: 'kind 1000', kind: 1000, content: 'regular range' },
  { name: 'kind 9999', kind: 9999, content: 'regular range end' },
  { name: 'kind 10002 relay list', kind: 10002, content: '', tags: [['r', 'wss://a/'], ['r', 'wss://b/', 'read']] },
  { name: 'kind 20001 ephemeral', kind: 20001, content: 'ephemeral' },
  { name: 'kind 39999 addressable', kind: 39999, content: '', tags: [['d', '']] },
  { name: 'kind 40000 unknown', kind: 40000, content: 'unknown class' },
  { name: 'kind 45 unknown', kind: 45, content: 'unknown class' },
  { name: 'created_at 0', kind: 1, content: 'epoch', created_at: 0 },
  { name: 'created_at past 2^32', kind: 1, content: 'far future', created_at: 2 ** 32 + 7 },
  { name: 'created_at at 2^53 - 1', kind: 1, content: 'largest safe integer', created_at: Number.MAX_SAFE_INTEGER },
  { name: 'tags with empty and one-element tags', kind: 1, content: 'x', tags: [[], ['t'], ['t', '']] },
]

const events = cases.map((c, i) => {
  const event = finalizeEvent({
    kind: c.kind,
    created_at: c.created_at ?? 1700000000 + i,
    tags: c.tags ?? [],
    content: c.content,
  }, secretKey(i % 3))
  if (!verifyEvent(event)) throw new Error(`nostr-tools does not verify ${c.name}`)
  return { name: c.name, ok: c.refused ?? '', serialized: serializeEvent(event), event }
})

const out = {
  generator: `nostr-tools ${JSON.parse((await import('node:fs')).readFileSync(new URL('./node_modules/nostr-tools/package.json', import.meta.url))).version} finalizeEvent, node ${process.version}`,
  events,
}
writeFileSync(new URL('../vectors/nostr_tools_events.json', import.meta.url), JSON.stringify(out, null, 1) + '\n')
console.log(`wrote ${events.length} events`)
