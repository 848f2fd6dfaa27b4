/*
 * Runs the script returned by NativeHistoryBridgeScript::source() under Node.js, since its
 * behaviour shows only in a JavaScript engine. The test writes the script and the driver text into
 * a temporary folder, starts node on them through a shell pipe and collects what it prints. The
 * driver reports through its exit status and a closing summary line, and the test demands both.
 * The files must be complete before node starts, the pipe must be drained before its status is
 * taken, and the folder must outlast the child process.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "History/NativeHistoryBridgeScript.h"

namespace vorli {
namespace {

namespace fs = std::filesystem;

// Runs the page script the way a page would meet it: in a fresh global per case, with a
// stand-in `window` whose "vorliHistory" handler records each message and answers with a
// promise. Exits 0 only when every check holds.
constexpr const char* kDriver = R"JS('use strict';
const fs = require('fs');
const vm = require('vm');
const assert = require('assert');

const source = fs.readFileSync(process.argv[2], 'utf8');
const METHODS = [
  'nativeHistoryStatus', 'historyAppendTurn', 'historySearch', 'historyProcessIncremental',
  'historyBuildContext', 'historyImportServerPage', 'historyMigrationManifest',
  'historyUpsertTaskSnapshot', 'historyDelete', 'historyMetadataSyncPayload',
  'historyApplyTombstones', 'nativeDeviceRegistration', 'signNativeRequest',
  'exportEncryptedBackup', 'restoreEncryptedBackup',
];

let checks = 0;
const check = (condition, message) => { assert.ok(condition, message); checks += 1; };

// A page: its own realm, a window that is its own top unless told otherwise, and the two
// message handlers the portal registers.
function page({ subFrame = false, webkit = true, handlers = true, history = true, reply } = {}) {
  const posted = [];
  const session = [];
  const replies = [];
  const window = {};
  window.top = subFrame ? {} : window;
  if (webkit) {
    window.webkit = {};
    if (handlers) {
      window.webkit.messageHandlers = {
        vorliSession: { postMessage(message) { session.push(message); return Promise.resolve(null); } },
      };
      if (history) {
        window.webkit.messageHandlers.vorliHistory = {
          postMessage(message) {
            posted.push(message);
            const answer = reply ? reply(message) : Promise.resolve({ native: message.method });
            replies.push(answer);
            return answer;
          },
        };
      }
    }
  }
  const context = vm.createContext({ window });
  const run = () => vm.runInContext(source, context);
  // Strict code of the page itself, in the page's realm.
  const pageStrict = (code) => vm.runInContext(`'use strict';\n${code}`, context);
  return { window, posted, session, replies, context, run, pageStrict };
}

function throwsTypeError(action, message) {
  let error;
  try { action(); } catch (caught) { error = caught; }
  check(error !== undefined && error.name === 'TypeError', `${message}: expected a TypeError, got ${error}`);
}

async function definesAFrozenHiddenObject() {
  const p = page();
  const before = Object.getOwnPropertyNames(p.context);
  p.run();
  const bridge = p.window.VorLiIOS;
  check(typeof bridge === 'object' && bridge !== null, 'VorLiIOS is defined');
  const descriptor = Object.getOwnPropertyDescriptor(p.window, 'VorLiIOS');
  check(descriptor.writable === false, 'not writable');
  check(descriptor.configurable === false, 'not configurable');
  check(descriptor.enumerable === false, 'not enumerable');
  check(!Object.keys(p.window).includes('VorLiIOS'), 'not listed among the window keys');
  check(Object.isFrozen(bridge), 'frozen');
  assert.deepStrictEqual(Object.keys(bridge), ['ready', ...METHODS]);
  checks += 1;
  assert.deepStrictEqual(Object.getOwnPropertyNames(p.context), before, 'the script leaks no global');
  checks += 1;
  check(typeof bridge.ready.then === 'function', 'ready is a promise');
  check((await bridge.ready) === true, 'ready resolves with true');
  check(p.posted.length === 0, 'defining the object posts nothing');
}

async function everyMethodPostsItsNameAndAllArguments() {
  const p = page();
  p.run();
  const bridge = p.window.VorLiIOS;
  const object = { nested: [1, 2] };
  for (const method of METHODS) {
    check(typeof bridge[method] === 'function', `${method} is a function`);
    const args = ['text', 42, object, null, undefined, true, ['a'], 'sixth'];
    const result = bridge[method](...args);
    const message = p.posted[p.posted.length - 1];
    check(result === p.replies[p.replies.length - 1], `${method} returns what the post returns`);
    assert.deepStrictEqual(Object.keys(message), ['method', 'args'], `${method}: message keys`);
    check(message.method === method, `${method}: method name`);
    check(Array.isArray(message.args) && message.args.length === args.length, `${method}: argument count`);
    args.forEach((value, index) => check(message.args[index] === value, `${method}: argument ${index}`));
    assert.deepStrictEqual(await result, { native: method });
    checks += 1;

    bridge[method]();
    check(p.posted[p.posted.length - 1].args.length === 0, `${method} without arguments posts an empty list`);
  }
  check(p.posted.length === 2 * METHODS.length, 'one post per call');
  check(p.session.length === 0, 'nothing goes to vorliSession');
}

async function rejectionsReachThePage() {
  const p = page({ reply: () => Promise.reject(new Error('native call failed')) });
  p.run();
  for (const method of METHODS) {
    await assert.rejects(p.window.VorLiIOS[method]('x'), /native call failed/);
    checks += 1;
  }
}

function aSecondRunKeepsTheFirstObject() {
  const p = page();
  p.run();
  const first = p.window.VorLiIOS;
  p.run();
  check(p.window.VorLiIOS === first, 'the first object stays');
  check(p.window.VorLiIOS.historySearch === first.historySearch, 'its methods stay');

  const taken = page();
  const existing = { mine: true };
  taken.window.VorLiIOS = existing;
  taken.run();
  check(taken.window.VorLiIOS === existing, 'a truthy VorLiIOS of the page is left alone');
  check(Object.getOwnPropertyDescriptor(taken.window, 'VorLiIOS').writable === true, 'and not redefined');

  const falsy = page();
  falsy.window.VorLiIOS = 0;
  falsy.run();
  check(typeof falsy.window.VorLiIOS.historySearch === 'function', 'a falsy VorLiIOS is replaced');
}

function definesNothingWithoutTopWindowOrHandler() {
  const cases = {
    'sub-frame': { subFrame: true },
    'no webkit': { webkit: false },
    'no message handlers': { handlers: false },
    'no vorliHistory handler': { history: false },
  };
  for (const [name, options] of Object.entries(cases)) {
    const p = page(options);
    p.run();
    check(!('VorLiIOS' in p.window), `${name}: nothing defined`);
    check(p.posted.length === 0 && p.session.length === 0, `${name}: nothing posted`);
  }
}

function thePageCannotChangeTheObject() {
  const p = page();
  p.run();
  const bridge = p.window.VorLiIOS;
  const attempts = {
    'replace VorLiIOS': 'window.VorLiIOS = {}',
    'delete VorLiIOS': 'delete window.VorLiIOS',
    'redefine VorLiIOS': "Object.defineProperty(window, 'VorLiIOS', { value: {} })",
    'replace a method': 'window.VorLiIOS.historySearch = () => 1',
    'replace ready': 'window.VorLiIOS.ready = 1',
    'delete a method': 'delete window.VorLiIOS.historyDelete',
    'add a method': 'window.VorLiIOS.somethingElse = () => 1',
    'define a property': "Object.defineProperty(window.VorLiIOS, 'x', { value: 1 })",
    'change the prototype': 'Object.setPrototypeOf(window.VorLiIOS, { evil: true })',
  };
  for (const [name, code] of Object.entries(attempts)) {
    throwsTypeError(() => p.pageStrict(code), name);
  }
  throwsTypeError(() => { p.window.VorLiIOS = {}; }, 'replace VorLiIOS from outside');
  check(p.window.VorLiIOS === bridge, 'still the same object');
  assert.deepStrictEqual(Object.keys(bridge), ['ready', ...METHODS]);
  checks += 1;
  check(!('somethingElse' in bridge) && !('x' in bridge) && !('evil' in bridge), 'nothing was added');
}

(async () => {
  await definesAFrozenHiddenObject();
  await everyMethodPostsItsNameAndAllArguments();
  await rejectionsReachThePage();
  aSecondRunKeepsTheFirstObject();
  definesNothingWithoutTopWindowOrHandler();
  thePageCannotChangeTheObject();
  console.log(`bridge script: ${checks} checks passed`);
})().catch((error) => {
  console.error(error && error.stack ? error.stack : error);
  process.exit(1);
});
)JS";

// Owns one new folder on disk for its lifetime: the constructor creates it and the destructor
// deletes it with everything inside, also when a fatal assertion leaves the test early.
class TemporaryFolder {
public:
    TemporaryFolder() {
        // mkdtemp needs the six X characters at the very end and overwrites them in place, so the
        // pattern is held in a writable string.
        std::string pattern = (fs::temp_directory_path() / "vorli-bridge-script-XXXXXX").string();
        // Throwing here means the object never comes into being, so no test can go on with a
        // folder that does not exist.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        // The overload taking an error code does not throw a filesystem error, which would end the
        // process if it left a destructor. A folder that cannot be removed does not change the
        // test's result.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// ASSERT_TRUE needs a function returning void and leaves just this function: after a failed write
// the calling test carries on, already marked as failed.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// Node.js is part of the test set-up: a machine without it fails here rather than
// silently skipping the page half of the bridge.
TEST(HistoryBridgeScript, BehavesAsThePageObjectInNode) {
    // Declared first so that it is destroyed last: the two files stay in place until the child has
    // been waited for.
    TemporaryFolder folder;
    const fs::path script = folder.path() / "bridge.js";
    const fs::path driver = folder.path() / "bridge_script_test.js";
    writeText(script, NativeHistoryBridgeScript::source());
    writeText(driver, kDriver);

    // The driver takes the script's path from process.argv[2], because node and the driver itself
    // fill places 0 and 1. The quotes keep a path with spaces in one piece. popen in read mode
    // hands over standard output alone, so standard error, where the driver prints a failed
    // check's stack, is merged into it.
    const std::string command = "node '" + driver.string() + "' '" + script.string() + "' 2>&1";
    // popen starts a shell, so a missing node does not give a null pipe; it shows up later in the
    // exit status.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << "cannot start: " << command;
    std::string output;
    // The loop below stops when fread returns 0: 5000 bytes of output arrive as 4096, then 904,
    // then 0. The count goes to append because the buffer is not null-terminated. Reading to the
    // end before closing keeps node from writing into a closed pipe.
    std::array<char, 4096> buffer{};
    while (const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), read);
    // pclose waits for the child and returns a wait status, not an exit code: on Linux, exit code
    // 1 comes back as 256. The macros below unpack it.
    const int status = ::pclose(pipe);

    // WEXITSTATUS has a meaning only if the process ended by itself, so this comes first; a child
    // killed by a signal stops here.
    ASSERT_TRUE(WIFEXITED(status)) << output;
    // A shell exits with 127 when it cannot find the command. Testing that before the general
    // check gives a clear message in place of a bare non-zero status.
    ASSERT_NE(WEXITSTATUS(status), 127) << "node is not installed: " << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    // Exit status 0 is not enough by itself: node also ends with 0 when nothing is left to run
    // while an awaited promise is still pending. The driver prints this text only after its last
    // case has returned, so finding it shows that no case was left hanging.
    EXPECT_NE(output.find("checks passed"), std::string::npos) << output;
}

}  // namespace
}  // namespace vorli
