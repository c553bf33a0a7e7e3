// The test origin of the HTTP cache test suite, on loopback only and on a
// free port: the suite's own request handlers (test configurations, the
// scripted responses, the state each test reads back) behind a server of
// our own, which prints "listening on PORT" once it accepts.
//
//   node origin.mjs PACKAGE_DIR
//
// PACKAGE_DIR is the installed package (node_modules/http-cache-tests).
// Anything but /config/, /test/ and /state/ gets "404": no file of the
// package is served.
import http from 'http'
import path from 'path'
import process from 'process'
import { pathToFileURL } from 'url'

const packageDir = process.argv[2]
if (!packageDir) {
  console.error('usage: node origin.mjs PACKAGE_DIR')
  process.exit(2)
}
const load = async name =>
  (await import(pathToFileURL(path.join(packageDir, 'server', name)).href)).default
const handlers = {
  config: await load('handle-config.mjs'),
  test: await load('handle-test.mjs'),
  state: await load('handle-state.mjs')
}

const server = http.createServer((request, response) => {
  const segments = new URL(request.url, 'http://origin/').pathname.split('/')
  segments.shift()
  const handler = handlers[segments.shift()]
  if (handler) {
    handler(segments, request, response)
  } else {
    response.writeHead(404, { 'Content-Type': 'text/plain' })
    response.end('not found\n')
  }
})
server.listen(0, '127.0.0.1', () => {
  console.log(`listening on ${server.address().port}`)
})
