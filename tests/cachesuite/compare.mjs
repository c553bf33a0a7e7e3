// Compares two runs of the HTTP cache test suite, one through shoal and one
// through squid, and judges shoal against squid:
//  - no required test (kind "required", or no kind) may fail in shoal where
//    it passes in squid;
//  - shoal must pass at least nine tenths as many graded tests (required and
//    optimal; the "check" tests only report behaviour) as squid does.
// Each test's verdict is the suite's own: a test whose dependency did not
// pass is not judged, a test whose set-up step did not happen is a set-up
// failure, not a failure.
//
//   node compare.mjs PACKAGE_DIR SHOAL_RESULTS SQUID_RESULTS
//
// Prints one summary line, then the tests that decide the outcome; exits 1
// when shoal falls short, 0 otherwise.
import fs from 'fs'
import path from 'path'
import process from 'process'
import { pathToFileURL } from 'url'

const [packageDir, shoalFile, squidFile] = process.argv.slice(2)
if (!squidFile) {
  console.error('usage: node compare.mjs PACKAGE_DIR SHOAL_RESULTS SQUID_RESULTS')
  process.exit(2)
}
const load = async name => (await import(pathToFileURL(path.join(packageDir, name)).href)).default
const suites = await load('tests/index.mjs')
suites.push(await load('tests/surrogate-control.mjs'))

const tests = new Map()
for (const suite of suites) {
  for (const test of suite.tests) {
    if (test.browser_only !== true) tests.set(test.id, test)
  }
}
const kindOf = test => test.kind || 'required'

// The suite's verdict on one test: pass, fail, optional_fail (an optimal
// test not passed), yes/no (check tests), setup_fail, retry,
// dependency_fail or untested.
function verdict (results, id, seen = new Set()) {
  const test = tests.get(id)
  const result = results[id]
  if (test === undefined || result === undefined) return 'untested'
  if (seen.has(id)) return 'dependency_fail' // a cycle: nothing to judge by
  for (const dependency of test.depends_on || []) {
    const v = verdict(results, dependency, new Set(seen).add(id))
    if (v !== 'pass' && v !== 'yes') return 'dependency_fail'
  }
  if (Array.isArray(result) && result[0] === 'Setup') {
    return result[1] === 'retry' ? 'retry' : 'setup_fail'
  }
  const passed = result === true
  switch (kindOf(test)) {
    case 'required': return passed ? 'pass' : 'fail'
    case 'optimal': return passed ? 'pass' : 'optional_fail'
    default: return passed ? 'yes' : 'no'
  }
}

function judge (file) {
  const results = JSON.parse(fs.readFileSync(file, 'utf8'))
  const verdicts = new Map()
  const count = { required: [0, 0], optimal: [0, 0] } // [passed, run]
  for (const [id, test] of tests) {
    const v = verdict(results, id)
    verdicts.set(id, v)
    const tally = count[kindOf(test)]
    if (tally && v !== 'untested') {
      tally[1]++
      if (v === 'pass') tally[0]++
    }
  }
  const passed = count.required[0] + count.optimal[0]
  const graded = count.required[1] + count.optimal[1]
  return { results, verdicts, count, passed, graded }
}

const shoal = judge(shoalFile)
const squid = judge(squidFile)
const message = (run, id) => {
  const result = run.results[id]
  return Array.isArray(result) ? `: ${result[1]}` : ''
}

// Required tests squid passes that shoal fails outright.
const failing = []
// Required tests squid passes that shoal could not be judged on.
const unjudged = []
for (const [id, test] of tests) {
  if (kindOf(test) !== 'required' || squid.verdicts.get(id) !== 'pass') continue
  const v = shoal.verdicts.get(id)
  if (v === 'fail') failing.push(id)
  else if (v !== 'pass') unjudged.push(`${id} (${v})`)
}

const needed = Math.ceil(0.9 * squid.passed)
const describe = run =>
  `${run.passed} of ${run.graded} graded tests (required ${run.count.required[0]}` +
  `/${run.count.required[1]}, optimal ${run.count.optimal[0]}/${run.count.optimal[1]})`
console.log(`cache test suite: shoal passed ${describe(shoal)}; squid passed ${describe(squid)};` +
  ` shoal needs ${needed}; required tests failing in shoal where squid passes: ` +
  (failing.length ? failing.join(', ') : 'none'))
for (const id of failing) console.log(`  failing in shoal: ${id}${message(shoal, id)}`)
for (const entry of unjudged) console.log(`  not judged in shoal, passed in squid: ${entry}`)
// The graded tests squid passes and shoal does not: where the count is lost.
if (shoal.passed < needed) {
  for (const [id, test] of tests) {
    if (kindOf(test) === 'optimal' && squid.verdicts.get(id) === 'pass' &&
        shoal.verdicts.get(id) !== 'pass') {
      console.log(`  optimal, passed in squid only: ${id}${message(shoal, id)}`)
    }
  }
}
process.exit(failing.length === 0 && shoal.passed >= needed ? 0 : 1)
