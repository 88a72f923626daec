// @atproto/pds started as its own service entry starts it, but bound to PDS_BIND_HOST only
// (PDS.start() alone would listen on every interface). The rest of its settings are PDS_* variables.
'use strict'
const { PDS, envToCfg, envToSecrets, readEnv } = require('@atproto/pds')
const pkg = require('@atproto/pds/package.json')
const host = process.env.PDS_BIND_HOST

async function main() {
  const env = readEnv()
  env.version ||= pkg.version
  const cfg = envToCfg(env)
  const pds = await PDS.create(cfg, envToSecrets(env))
  const listen = pds.app.listen.bind(pds.app)
  pds.app.listen = (p) => listen(p, host)
  await pds.start()
  console.log(`pds ${pkg.version} listening on http://${host}:${cfg.service.port}`)
  const stop = async () => {
    try { await pds.destroy() } catch (e) { console.error(e) }
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}
main().catch((err) => { console.error(err); process.exit(1) })
