// The local network of start.sh: @atproto/dev-env's TestNetwork with every server on 127.0.0.1,
// fresh data at every start, and network.env written once it answers.
import { createRequire } from 'node:module'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'

const env = process.env
const HOST = '127.0.0.1'
const RUN = env.NET_RUN_DIR
const port = (name) => parseInt(env[name], 10)
const HANDLE_DOMAINS = (env.HANDLE_DOMAINS || '.test').split(',').filter(Boolean)
// dev-env's own service accounts (mod-authority.test and the like) take handles under .test.
if (!HANDLE_DOMAINS.includes('.test')) HANDLE_DOMAINS.push('.test')
// Fixed in dev-env for the PDS, the AppView and Ozone alike.
const ADMIN_PASSWORD = 'admin-pass'
const require = createRequire(path.join(env.NET_INSTALL_DIR, 'package.json'))

// dev-env's servers listen on every interface when they name no host: give them loopback.
const listen = net.Server.prototype.listen
net.Server.prototype.listen = function (...args) {
  if (typeof args[0] === 'number' || (typeof args[0] === 'string' && /^\d+$/.test(args[0]))) {
    if (typeof args[1] !== 'string') args.splice(1, 0, HOST)
  } else if (args[0] && typeof args[0] === 'object' && !args[0].path && args[0].host == null) {
    args[0] = { ...args[0], host: HOST }
  } else if (args.length === 0 || typeof args[0] === 'function') {
    args.unshift(0, HOST)
  }
  return listen.apply(this, args)
}

// Its helper servers take ports from get-port, which probes every interface: pick on loopback.
function loopbackPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer()
    server.once('error', reject)
    listen.call(server, 0, HOST, () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}
{
  const getPort = createRequire(require.resolve('@atproto/dev-env')).resolve('get-port')
  const Module = require('module')
  const stub = new Module(getPort)
  stub.filename = getPort
  stub.loaded = true
  stub.exports = loopbackPort
  require.cache[getPort] = stub
}

// Fresh data: the PDS keeps its files under the temporary folder; the database is recreated.
const tmp = path.join(RUN, 'tmp')
fs.rmSync(tmp, { recursive: true, force: true })
fs.mkdirSync(tmp, { recursive: true })
env.TMPDIR = tmp
{
  const pg = require('pg')
  const url = new URL(env.DB_POSTGRES_URL)
  const name = url.pathname.slice(1)
  url.pathname = '/postgres'
  const client = new pg.Client({ connectionString: url.toString() })
  await client.connect()
  await client.query(`DROP DATABASE IF EXISTS "${name}" WITH (FORCE)`)
  await client.query(`CREATE DATABASE "${name}"`)
  await client.end()
}
// TestNetwork insists on a Redis host, which this AppView version never connects to.
env.REDIS_HOST ||= 'unused:6379'

const { TestNetwork } = require('@atproto/dev-env')
const network = await TestNetwork.create({
  dbPostgresUrl: env.DB_POSTGRES_URL,
  dbPostgresSchema: 'net',
  plc: { port: port('PLC_PORT') },
  pds: { port: port('PDS_PORT'), hostname: 'localhost', serviceHandleDomains: HANDLE_DOMAINS, inviteRequired: true },
  bsky: { port: port('BSKY_PORT'), publicUrl: `http://localhost:${port('BSKY_PORT')}` },
  ozone: { port: port('OZONE_PORT') },
})
// The PDS's event stream polls for new events with a back-off of up to 1 s when idle; capped,
// a post reaches the AppView within a fraction of a second.
const sequencer = network.pds.ctx.sequencer
sequencer.exponentialBackoff = async function () {
  this.triesWithNoResults++
  await new Promise((resolve) => setTimeout(resolve, Math.min(2 ** this.triesWithNoResults, 100)))
}
await network.processAll()

// By address rather than as localhost, which may resolve to ::1 first.
const lines = {
  PDS_URL: `http://${HOST}:${port('PDS_PORT')}`,
  PDS_ADMIN_PASSWORD: ADMIN_PASSWORD,
  APPVIEW_URL: `http://${HOST}:${port('BSKY_PORT')}`,
}
const text = Object.entries(lines).map(([k, v]) => `${k}=${v}`).join('\n') + '\n'
fs.writeFileSync(path.join(RUN, 'network.env.tmp'), text, { mode: 0o600 })
fs.renameSync(path.join(RUN, 'network.env.tmp'), path.join(RUN, 'network.env'))

let stopping = false
const stop = async () => {
  if (stopping) return
  stopping = true
  setTimeout(() => process.exit(1), 15000).unref()
  try {
    await network.close()
  } catch (err) {
    console.error(err)
  }
  process.exit(0)
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
