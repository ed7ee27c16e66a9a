// Runs a module under node's WASI the way the runtime tests run it in ours:
//   node node_wasi.mjs <module.wasm> <dir or -> [--lib name=path]... [--env K=V]... -- args...
// The mounted directory is preopened as "."; libraries are instantiated first
// and linked by name. Exits with the guest's status.
import { readFileSync } from 'node:fs';
import { WASI } from 'node:wasi';

const argv = process.argv.slice(2);
const modulePath = argv.shift();
const dir = argv.shift();
const libs = [];
const env = {};
while (argv.length && argv[0] !== '--') {
  const flag = argv.shift();
  const value = argv.shift();
  if (flag === '--lib') {
    const at = value.indexOf('=');
    libs.push([value.slice(0, at), value.slice(at + 1)]);
  } else if (flag === '--env') {
    const at = value.indexOf('=');
    env[value.slice(0, at)] = value.slice(at + 1);
  }
}
argv.shift();

const wasi = new WASI({
  version: 'preview1',
  args: argv,
  env,
  preopens: dir === '-' ? {} : { '.': dir },
  returnOnExit: true,
});
const imports = { wasi_snapshot_preview1: wasi.wasiImport };
for (const [name, path] of libs) {
  const lib = await WebAssembly.instantiate(readFileSync(path), {});
  if (lib.instance.exports._start) lib.instance.exports._start();
  imports[name] = lib.instance.exports;
}
const { instance } = await WebAssembly.instantiate(readFileSync(modulePath), imports);
process.exitCode = wasi.start(instance);
