// Starts the built relay for an interop test: a temporary directory with db/ made from
// db/schema.sql, a free loopback port, the listening line awaited; stopped with SIGINT, which
// must end it with status 0.
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const freePort = () => new Promise((resolve, reject) => {
  const server = createServer()
  server.once('error', reject)
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address()
    server.close(() => resolve(port))
  })
})

// The relay's arguments from this script's command line: <ostrel binary> <db/schema.sql>.
export const relayArguments = (script) => {
  const [binary, schema] = process.argv.slice(2)
  if (!binary || !schema) throw new Error(`usage: ${script} <ostrel binary> <schema.sql>`)
  return { binary, schema }
}

// Resolves to { url, port, output(), stop() } once the relay listens; stop() resolves to its
// exit status. config, when given, makes the text of ostrel.toml in the relay's working
// directory from the port (the relay reads that file at start).
export const startRelay = async ({ binary, schema, config }) => {
  const dir = mkdtempSync(join(tmpdir(), 'ostrel-interop-'))
  mkdirSync(join(dir, 'db'))
  execFileSync('sqlite3', [join(dir, 'db', 'ostrel.db')], { input: readFileSync(schema) })
  const port = await freePort()
  if (config) writeFileSync(join(dir, 'ostrel.toml'), config(port))
  const child = spawn(binary, ['-p', String(port)], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] })
  let output = ''
  child.stdout.on('data', (chunk) => { output += chunk })
  child.stderr.on('data', (chunk) => { output += chunk })
  const started = Date.now()
  while (!output.includes('listening on')) {
    if (child.exitCode !== null) throw new Error(`relay exited:\n${output}`)
    if (Date.now() - started > 10000) throw new Error(`no listening line in:\n${output}`)
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
  const stop = async () => {
    if (child.exitCode !== null) return child.exitCode
    const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)))
    child.kill('SIGINT')
    return exited
  }
  return { url: `ws://127.0.0.1:${port}`, port, output: () => output, stop }
}

// Tag filters match tag values exactly (#t ["nostr"] does not return a "nostrich" tag). On by
// default; OSTREL_EXACT_TAGS=0 leaves those checks out while the relay still matches prefixes.
export const exactTagsChecked = process.env.OSTREL_EXACT_TAGS !== '0'
export const exactTagsSkip = exactTagsChecked ? false : 'OSTREL_EXACT_TAGS=0: tag values still match as prefixes'

// The events that the relay itself sends for ["REQ", id, filter] up to EOSE, in its order, read
// over a plain WebSocket: client libraries drop events that do not match their filter, which
// would hide a relay that sends too many.
export const storedEvents = (url, filter, WebSocketImpl) => new Promise((resolve, reject) => {
  const socket = new WebSocketImpl(url)
  const events = []
  const timer = setTimeout(() => { socket.close(); reject(new Error('no EOSE within 10 s')) }, 10000)
  socket.onopen = () => socket.send(JSON.stringify(['REQ', 'stored', filter]))
  socket.onerror = (error) => { clearTimeout(timer); reject(error) }
  socket.onmessage = ({ data }) => {
    const [type, sub, event] = JSON.parse(data)
    if (sub !== 'stored') return
    if (type === 'EVENT') events.push(event)
    if (type !== 'EOSE') return
    clearTimeout(timer)
    socket.close()
    resolve(events)
  }
})
