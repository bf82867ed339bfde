// node.js - the web build under node, on the virtual clock: no pacing, no
// picture, no sound; the trace is what `kvhost run --headless` writes.
//
//   node kvhost/frontends/web/node.js [--web DIR] [--card DIR] [--trace FILE] [options]
//
// --web is the folder `make web` wrote (default: build/web of this
// checkout), --card the card folder (default: the pictures in the web
// folder). The other options are the page's, from the host's one option
// table (--seed, --clock-start, --work-ms, --halfshutter-at, --shutdown-at,
// --from, --to, ...), checked there. The exit status is the run's.
'use strict';
const fs = require('fs');
const path = require('path');

const argv = process.argv.slice(2);
let web = path.join(__dirname, '..', '..', '..', 'build', 'web');
let card = null, trace = null;
const pass = [];
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  if ((a === '--web' || a === '--card' || a === '--trace') && i + 1 >= argv.length) {
    console.error('kvhost web (node): option ' + a + ' needs a value');
    process.exit(2);
  }
  if (a === '--web')
    web = argv[++i];
  else if (a === '--card')
    card = argv[++i];
  else if (a === '--trace')
    trace = argv[++i];
  else
    pass.push(a);
}
if (card === null)
  card = web;

// Every file under `dir` into the in-memory file system under `to`.
function putTree(FS, dir, to) {
  FS.mkdir(to);
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const from = path.join(dir, e.name);
    if (e.isDirectory())
      putTree(FS, from, to + '/' + e.name);
    else if (e.isFile())
      FS.writeFile(to + '/' + e.name, fs.readFileSync(from));
  }
}

let mod = null;
const createKvWeb = require(path.resolve(web, 'kvweb.js'));
createKvWeb({
  // Handed over whole, so node never fetches it by URL.
  wasmBinary: fs.readFileSync(path.resolve(web, 'kvweb.wasm')),
  noInitialRun: true,
  kvEdge: {
    done(rc) {
      if (trace !== null) {
        try {
          fs.writeFileSync(trace, mod.FS.readFile('/trace.jsonl'));
        } catch (e) {
          if (rc === 0) {
            console.error('kvhost web (node): cannot write --trace ' + trace + ': ' + e.message);
            rc = 1;
          }
        }
      }
      process.exit(rc);
    },
  },
}).then((m) => {
  mod = m;
  putTree(m.FS, card, '/card');
  const args = pass.concat(['--virtual', '--card', '/card']);
  if (trace !== null)
    args.push('--trace', '/trace.jsonl');
  m.callMain(args);
});
