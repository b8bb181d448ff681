// Drives the built relay's AUTH (NIP-42) and restricted reads with nostr-tools, an independent
// client: relay.auth answering the challenge, writes refused before AUTH and taken after, a
// NIP-59 gift wrap reaching its recipient (stored and live, and unwrapped there) and no one
// else, protected events (NIP-70) from their author only, and the information document.
// Starts the relay itself, with an [auth] section, in a temporary directory on a free port.
//
//   node nip42_auth.mjs <path of the ostrel binary> <path of db/schema.sql>
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { webcrypto } from 'node:crypto'
import WebSocket from 'ws'
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure'
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay'
import { wrapEvent, unwrapEvent } from 'nostr-tools/nip59'
import { fetchRelayInformation } from 'nostr-tools/nip11'
import { relayArguments, startRelay } from './relay_harness.mjs'

if (!globalThis.crypto) globalThis.crypto = webcrypto
useWebSocketImplementation(WebSocket)

const args = relayArguments('nip42_auth.mjs')
let relay
let url

before(async () => {
  relay = await startRelay({
    ...args,
    config: (port) => `[auth]
enabled = true
public_url = "ws://127.0.0.1:${port}"
restricted_reads = true
writes_require_auth = true
protected_events = true
`,
  })
  url = relay.url
})

after(async () => {
  if (relay) assert.equal(await relay.stop(), 0, relay.output())
})

const note = (sk, content, tags = []) =>
  finalizeEvent({ kind: 1, created_at: Math.floor(Date.now() / 1000), tags, content }, sk)

// A connection that has received its challenge (sent when it opens).
const connected = async () => {
  const r = await Relay.connect(url)
  for (let i = 0; i < 500 && !r.challenge; i++) await new Promise((resolve) => setTimeout(resolve, 10))
  assert.ok(r.challenge, 'no AUTH challenge came')
  return r
}

// A connection authenticated as sk through nostr-tools' own AUTH event.
const signedIn = async (sk) => {
  const r = await connected()
  assert.equal(await r.auth((template) => finalizeEvent(template, sk)), '')
  return r
}

// The events of a subscription up to EOSE, or the reason it was closed.
const stored = (r, filters) => new Promise((resolve) => {
  const events = []
  const sub = r.subscribe(filters, {
    onevent: (event) => events.push(event),
    oneose: () => { sub.close(); resolve({ events }) },
    onclose: (reason) => resolve({ events, closed: reason }),
  })
})

test('relay.auth answers the challenge; writes are refused before it and taken after', async () => {
  const sk = generateSecretKey()
  const r = await connected()
  try {
    await assert.rejects(r.publish(note(sk, 'too early')), /auth-required:/)
    assert.equal(await r.auth((template) => finalizeEvent(template, sk)), '')
    assert.equal(await r.publish(note(sk, 'after auth')), '')
  } finally {
    r.close()
  }
})

test('an AUTH event for another relay or signed over other fields is refused', async () => {
  const sk = generateSecretKey()
  const r = await connected()
  try {
    await assert.rejects(
      r.auth((template) => finalizeEvent({
        ...template, tags: [['relay', 'wss://elsewhere.example'], ['challenge', r.challenge]],
      }, sk)),
      /invalid: .*relay tag/)
    await assert.rejects(
      r.auth((template) => ({ ...finalizeEvent(template, sk), created_at: template.created_at - 1 })),
      /invalid: event id does not match/)
  } finally {
    r.close()
  }
})

test('a gift wrap reaches its recipient, stored and live, and no one else', async () => {
  const sender = generateSecretKey()
  const recipient = generateSecretKey()
  const stranger = generateSecretKey()
  const wrap = (text) => wrapEvent({ kind: 14, content: text, tags: [['p', getPublicKey(recipient)]] },
    sender, getPublicKey(recipient))
  const publisher = await signedIn(sender)
  const anonymous = await connected()
  const asRecipient = await signedIn(recipient)
  const asStranger = await signedIn(stranger)
  try {
    const first = wrap('stored message')
    assert.equal(first.kind, 1059)
    assert.equal(await publisher.publish(first), '')

    const refused = await stored(anonymous, [{ kinds: [1059] }])
    assert.match(refused.closed ?? '', /^auth-required:/)
    assert.deepEqual((await stored(asStranger, [{ kinds: [1059] }])).events, [])
    const mine = await stored(asRecipient, [{ kinds: [1059], '#p': [getPublicKey(recipient)] }])
    assert.deepEqual(mine.events.map((e) => e.id), [first.id])
    assert.equal(unwrapEvent(mine.events[0], recipient).content, 'stored message')

    // Live: the recipient gets the next wrap; the stranger and an anonymous reader of every
    // kind get only the note published after it.
    // Each resolves, once its stored answer has ended, to a promise of the events received up
    // to the note.
    const live = (r) => new Promise((ready) => {
      const got = []
      let resolveNote
      const done = new Promise((resolve) => { resolveNote = resolve })
      r.subscribe([{ kinds: [1, 1059], since: Math.floor(Date.now() / 1000) - 5 * 86400 }], {
        onevent: (e) => { got.push(e); if (e.content === 'after the wrap') resolveNote(got) },
        oneose: () => ready({ done }),
      })
    })
    const [recipientLive, strangerLive, anonymousLive] =
      await Promise.all([live(asRecipient), live(asStranger), live(anonymous)])
    const gotRecipient = recipientLive.done
    const gotStranger = strangerLive.done
    const gotAnonymous = anonymousLive.done
    const second = wrap('live message')
    assert.equal(await publisher.publish(second), '')
    const after = note(sender, 'after the wrap')
    assert.equal(await publisher.publish(after), '')
    const recipientIds = (await gotRecipient).map((e) => e.id)
    assert.ok(recipientIds.includes(second.id), 'the recipient missed the live wrap')
    assert.equal(unwrapEvent((await gotRecipient).find((e) => e.id === second.id), recipient).content,
      'live message')
    for (const got of [await gotStranger, await gotAnonymous]) {
      assert.deepEqual(got.filter((e) => e.kind === 1059), [])
      assert.ok(got.some((e) => e.id === after.id))
    }
  } finally {
    for (const r of [publisher, anonymous, asRecipient, asStranger]) r.close()
  }
})

test('a protected event is taken only from its authenticated author', async () => {
  const author = generateSecretKey()
  const other = generateSecretKey()
  const asOther = await signedIn(other)
  const asAuthor = await signedIn(author)
  try {
    const event = note(author, 'protected', [['-']])
    await assert.rejects(asOther.publish(event), /restricted:/)
    assert.equal(await asAuthor.publish(event), '')
  } finally {
    asOther.close()
    asAuthor.close()
  }
})

test('the information document shows AUTH and protected events', async () => {
  const info = await fetchRelayInformation(url)
  assert.deepEqual(info.supported_nips, [1, 11, 42, 45, 70, 77])
  assert.equal(info.limitation.auth_required, true)
  assert.equal(info.limitation.restricted_writes, true)
})
