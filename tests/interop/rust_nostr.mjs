// Drives the built relay with rust-nostr's SDK (Rust compiled to WebAssembly), an independent
// client that writes the id first in its events: publishing with OK answers (accepted, refused
// for a bad id, for the size of the message and for an escaped NUL), fetching by author, kind
// and #t, with every fetched event checked by the SDK's own verification.
//
//   node rust_nostr.mjs <path of the ostrel binary> <path of db/schema.sql>
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import {
  loadWasmAsync, Keys, Client, NostrSigner, EventBuilder, Event, Kind, Filter, Tag, Duration,
} from '@rust-nostr/nostr-sdk'
import { relayArguments, startRelay, exactTagsSkip } from './relay_harness.mjs'

const args = relayArguments('rust_nostr.mjs')
await loadWasmAsync()
let relay
let client
const keys = Keys.generate()
// A signer is consumed where it is passed, so each use gets its own.
const signer = () => NostrSigner.keys(keys)
const sign = (kind, content, tags = []) =>
  new EventBuilder(new Kind(kind), content).tags(tags).sign(signer())
const fetch = (filter) => client.fetchEvents(filter, Duration.fromSecs(5))

// The relay's answer to one event: '' when accepted, else the OK message. Sending consumes the
// event object: read what is needed of it first.
const publish = async (event) => {
  const output = await client.sendEvent(event)
  if (output.success.length === 1) return ''
  assert.equal(output.failed.length, 1)
  return output.failed[0].error
}

before(async () => {
  relay = await startRelay(args)
  client = new Client(signer())
  await client.addRelay(relay.url)
  await client.connect()
  await client.waitForConnection(Duration.fromSecs(5))
})

after(async () => {
  if (client) await client.shutdown()
  if (relay) assert.equal(await relay.stop(), 0, relay.output())
  // The SDK leaves timers of up to a minute behind after its shutdown; the runner has its
  // results and exit status once the hooks are done.
  setTimeout(() => process.exit(), 1000).unref()
})

test('events are accepted, and refused with the reason in the OK', async () => {
  assert.equal(await publish(await sign(1, 'hello from rust-nostr')), '')
  const original = JSON.parse((await sign(1, 'original')).asJson())
  const tampered = Event.fromJson(JSON.stringify({ ...original, content: 'changed' }))
  assert.equal(await publish(tampered), 'invalid: event id does not match')
  const large = await sign(1, 'x'.repeat(200 * 1024))
  assert.equal(await publish(large), 'invalid: event is larger than 131072 bytes')
  const nul = await sign(1, 'a\u0000b')
  assert.match(nul.asJson(), /\\u0000/)
  assert.equal(await publish(nul), 'invalid: NUL characters are not supported')
  // The connection goes on after each refusal.
  assert.equal(await publish(await sign(1, 'after the refusals')), '')
})

test('fetches by author and kind return what was published, verified', async () => {
  const published = [await sign(1, 'note one'), await sign(1, 'note two'), await sign(7, '+')]
  const [one, two, reaction] = published.map((e) => e.id.toHex())
  for (const event of published) assert.equal(await publish(event), '')
  const notes = (await fetch(new Filter().author(keys.publicKey).kind(new Kind(1)))).toVec()
  const ids = notes.map((e) => e.id.toHex())
  assert.ok(ids.includes(one) && ids.includes(two), ids)
  assert.ok(!ids.includes(reaction))
  for (const event of notes) assert.ok(event.verify(), event.asJson())
  const reactions = await fetch(new Filter().author(keys.publicKey).kind(new Kind(7)))
  assert.deepEqual(reactions.toVec().map((e) => e.id.toHex()), [reaction])
})

test('#t returns only events whose tag value is exactly the one asked for', { skip: exactTagsSkip },
  async () => {
    const exact = await sign(1, 'exact', [Tag.hashtag('ostrelexact')])
    const longer = await sign(1, 'longer', [Tag.hashtag('ostrelexactly')])
    const exactId = exact.id.toHex()
    for (const event of [exact, longer]) assert.equal(await publish(event), '')
    const found = await fetch(new Filter().hashtag('ostrelexact'))
    assert.deepEqual(found.toVec().map((e) => e.id.toHex()), [exactId])
  })
