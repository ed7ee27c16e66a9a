// Runs each export of programs.wasm under node's WebAssembly and prints
// "name milliseconds checksum" lines; node's start-up and the compilation of
// the module are not timed. Usage: node node_bench.mjs programs.wasm name=arg...
import { readFileSync } from "node:fs";

const bytes = readFileSync(process.argv[2]);
const { instance } = await WebAssembly.instantiate(bytes, {});
for (const spec of process.argv.slice(3)) {
  const [name, arg] = spec.split("=");
  let best = Infinity;
  let result;
  for (let round = 0; round < 5; round++) {
    const start = process.hrtime.bigint();
    result = instance.exports[name](Number(arg));
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    best = Math.min(best, ms);
  }
  console.log(`${name} ${best} ${BigInt.asUintN(64, BigInt(result))}`);
}
