// Runs a generated module under node's WASI the way the compiler's own
// runner does: with "_start" as the entry, or through the erased-main
// protocol (a 16-byte result record at __heap_top, "error: " reports via
// __errmsg), or by calling main for an i32 status.
//   node host.mjs <module.wasm>
import { readFileSync } from 'node:fs';
import { WASI } from 'node:wasi';

const wasi = new WASI({ version: 'preview1', args: ['prog'], env: {}, returnOnExit: true });
const { instance } = await WebAssembly.instantiate(readFileSync(process.argv[2]), {
  wasi_snapshot_preview1: wasi.wasiImport,
});
const ex = instance.exports;

function bytes(addr, len) {
  return Buffer.from(new Uint8Array(ex.memory.buffer, addr, len));
}
function word(addr) {
  return new DataView(ex.memory.buffer).getUint32(addr, true);
}

if (ex._start && !ex.memory) {
  ex._start();  // WASI's start wants a memory; a program that uses none just runs
  process.exitCode = 0;
} else if (ex._start) {
  process.exitCode = wasi.start(instance);
} else {
  // A main called directly still needs the instance bound to WASI before
  // its imports run.
  if (ex.memory) wasi.initialize(instance);
  if (ex.main && ex.__errmsg && ex.main.length === 1) {
    const record = ex.__heap_top.value;
    ex.__heap_top.value = record + 16;
    ex.main(record);
    if (word(record) === 0) {
      process.exitCode = word(record + 4) & 0xff;
    } else {
      const header = ex.__errmsg(record + 4);
      process.stderr.write(Buffer.concat([Buffer.from('error: '), bytes(word(header), word(header + 4)),
                                          Buffer.from('\n')]));
      process.exitCode = 1;
    }
  } else if (ex.main) {
    const status = ex.main();
    process.exitCode = status === undefined ? 0 : status;
  }
}
