// A did:plc directory with an in-memory database, bound to PLC_HOST only
// (PlcServer.start() alone would listen on every interface).
'use strict'
const { PlcServer, Database } = require('@did-plc/server')
const host = process.env.PLC_HOST
const port = parseInt(process.env.PLC_PORT, 10)

async function main() {
  const plc = PlcServer.create({ db: Database.mock(), port })
  const listen = plc.app.listen.bind(plc.app)
  plc.app.listen = (p) => listen(p, host)
  await plc.start()
  console.log(`plc listening on http://${host}:${port}`)
  const stop = async () => {
    try { await plc.destroy() } catch (e) { console.error(e) }
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}
main().catch((err) => { console.error(err); process.exit(1) })
