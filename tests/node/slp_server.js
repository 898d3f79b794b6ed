'use strict'
// A Minecraft server that only answers the status exchange, built on the
// minecraft-protocol package: an implementation of the protocol that owes
// nothing to ours, for the Server List Ping tests.
//
//   node slp_server.js '<json options>'
//
// Options (all optional): port (0 = any free port), version ("1.21.4"),
// max, online, sample (list of names), description (any JSON value, sent as
// the status document's description). Listens on 127.0.0.1, prints
// "ready <port>" once listening, and exits when its standard input closes,
// so it never outlives the test that started it.

const mc = require('minecraft-protocol')

const opts = JSON.parse(process.argv[2] || '{}')

const server = mc.createServer({
  host: '127.0.0.1',
  port: opts.port ?? 0,
  version: opts.version ?? '1.21.4',
  'online-mode': false,
  maxPlayers: opts.max ?? 20,
  hideErrors: true,
  beforePing: (response) => {
    response.players.online = opts.online ?? 0
    response.players.sample = (opts.sample ?? []).map((name, i) => ({
      name,
      id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`
    }))
    if ('description' in opts) response.description = opts.description
    return response
  }
})

// A status-only peer: nobody may log in.
server.on('login', (client) => client.end('status only'))

server.on('error', (err) => {
  console.error(`slp_server: ${err.message}`)
  process.exit(1)
})

server.on('listening', () => {
  process.stdout.write(`ready ${server.socketServer.address().port}\n`)
})

process.stdin.on('data', () => {})
process.stdin.on('end', () => process.exit(0))
process.stdin.on('error', () => process.exit(0))
