// Runs the HTTP cache test suite's client through a plain HTTP proxy and
// writes its results (test id -> true, or [kind of failure, message]) as
// JSON, as the suite's own command-line client prints them.
//
//   node client.mjs PACKAGE_DIR ORIGIN_URL PROXY_PORT RESULTS_FILE [TEST_ID]
//
// Every request, the suite's set-up and state requests included, goes to the
// proxy on 127.0.0.1:PROXY_PORT in absolute form ("GET http://origin/...
// HTTP/1.1", Host naming the origin), as a browser sends plain http: URLs to
// its proxy: never through a CONNECT tunnel. With TEST_ID only that test
// runs, and each request and response is printed.
import fs from 'fs'
import http from 'http'
import path from 'path'
import process from 'process'
import { createRequire } from 'module'
import { pathToFileURL } from 'url'

const [packageDir, originUrl, proxyPort, resultsFile, onlyTest] = process.argv.slice(2)
if (!resultsFile) {
  console.error('usage: node client.mjs PACKAGE_DIR ORIGIN_URL PROXY_PORT RESULTS_FILE [TEST_ID]')
  process.exit(2)
}
const load = async name => import(pathToFileURL(path.join(packageDir, name)).href)
const { runTests, getResults } = await load('client/runner.mjs')
const suites = (await load('tests/index.mjs')).default
suites.push((await load('tests/surrogate-control.mjs')).default)
// The suite's client is written for node-fetch (version 2), which sends
// through node's http module and so through an agent of our choosing.
const fetch = createRequire(path.join(packageDir, 'package.json'))('node-fetch')

// An agent that connects every request to the proxy and puts the whole URL
// in its request line. node's ClientRequest writes its head only when the
// body is sent, after the agent has been handed the request, so the target
// may still be changed here; the Host field it set stays the origin's.
class ProxyAgent extends http.Agent {
  addRequest (request, options) {
    request.path = `http://${options.host}:${options.port}${request.path}`
    super.addRequest(request, { ...options, host: '127.0.0.1', port: Number(proxyPort) })
  }
}
const agent = new ProxyAgent({ keepAlive: false })
// A proxy that never answers makes that test fail, not the run hang.
const requestTimeoutMs = 15000
const proxiedFetch = (url, init = {}) =>
  fetch(url, { ...init, agent, timeout: requestTimeoutMs })

let chosen = suites
if (onlyTest) {
  chosen = []
  for (const suite of suites) {
    for (const test of suite.tests) {
      if (test.id === onlyTest) {
        test.dump = true
        chosen.push({ ...suite, tests: [test] })
      }
    }
  }
  if (chosen.length === 0) {
    console.error(`no test ${onlyTest}`)
    process.exit(2)
  }
}
// All tests at once (a chunk as large as the suite): most of the run is the
// suite's pauses of three seconds, which then overlap.
await runTests(chosen, proxiedFetch, false, originUrl.replace(/\/$/, ''), 1000)
fs.writeFileSync(resultsFile, JSON.stringify(getResults(), null, 2) + '\n')
