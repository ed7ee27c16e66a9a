// Runs a generated module under node's WASI the way the compiler's own
// runner does: with "_start" as the entry, or through the erased-main
// protocol (a 16-byte result record at __heap_top, "error: " reports via
// __errmsg), or by calling main for an i32 status; a panic that escapes is
// reported from the panic record. C libraries are instantiated first, each
// with nothing to import, and the program's imports of their name are
// linked to their exports.
//   node host.mjs <module.wasm> [--lib name=path]...
import { readFileSync } from 'node:fs';
import { WASI } from 'node:wasi';

const wasi = new WASI({ version: 'preview1', args: ['prog'], env: {}, returnOnExit: true });
const imports = { wasi_snapshot_preview1: wasi.wasiImport };
for (let i = 3; i + 1 < process.argv.length; i += 2) {
  if (process.argv[i] !== '--lib') continue;
  const libArg = process.argv[i + 1];
  const at = libArg.indexOf('=');
  const lib = await WebAssembly.instantiate(readFileSync(libArg.slice(at + 1)), {});
  if (lib.instance.exports._start) lib.instance.exports._start();
  imports[libArg.slice(0, at)] = lib.instance.exports;
}
const { instance } = await WebAssembly.instantiate(readFileSync(process.argv[2]), imports);
const ex = instance.exports;

function bytes(addr, len) {
  return Buffer.from(new Uint8Array(ex.memory.buffer, addr, len));
}
function word(addr) {
  return new DataView(ex.memory.buffer).getUint32(addr, true);
}

// A panic that escaped the entry: "panic: " and the record's frame lines,
// innermost first; status 101.
function panicked() {
  if (!ex.__panicking || ex.__panicking.value === 0) return false;
  let text = Buffer.from('(unknown)');
  let trace = '';
  if (ex.__panic_rec) {
    const r = ex.__panic_rec();
    text = bytes(word(r), word(r + 4));
    const count = Math.min(word(r + 520), 32);
    for (let i = count - 1; i >= 0; i--) {
      const f = r + 8 + 16 * i;
      trace += `  at ${bytes(word(f), word(f + 4))}:${word(f + 8)}:${word(f + 12)}\n`;
    }
  }
  process.stderr.write(Buffer.concat([Buffer.from('panic: '), text, Buffer.from('\n' + trace)]));
  process.exitCode = 101;
  return true;
}

if (ex._start && !ex.memory) {
  ex._start();  // WASI's start wants a memory; a program that uses none just runs
  process.exitCode = 0;
} else if (ex._start) {
  try {
    process.exitCode = wasi.start(instance);
  } catch (e) {
    if (!panicked()) throw e;  // "_start" traps after a panic escapes main
  }
} else {
  // A main called directly still needs the instance bound to WASI before
  // its imports run.
  if (ex.memory) wasi.initialize(instance);
  if (ex.main && ex.__errmsg && ex.main.length === 1) {
    const record = ex.__heap_top.value;
    ex.__heap_top.value = record + 16;
    ex.main(record);
    if (panicked()) {
      // reported
    } else if (word(record) === 0) {
      process.exitCode = word(record + 4) & 0xff;
    } else {
      const header = ex.__errmsg(record + 4);
      process.stderr.write(Buffer.concat([Buffer.from('error: '), bytes(word(header), word(header + 4)),
                                          Buffer.from('\n')]));
      process.exitCode = 1;
    }
  } else if (ex.main) {
    const status = ex.main();
    if (!panicked()) process.exitCode = status === undefined ? 0 : status;
  }
}
