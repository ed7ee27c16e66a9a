;; Prints every argument, then every environment entry, one per line.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_get" (func $args_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "environ_sizes_get" (func $environ_sizes_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "environ_get" (func $environ_get (param i32 i32) (result i32)))
  ;; @helpers
  (memory (export "memory") 1)
  (func $print_list (param $count i32) (param $ptrs i32) (local $i i32)
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $count)))
        (call $print_cstr (i32.load (i32.add (local.get $ptrs) (i32.mul (local.get $i) (i32.const 4)))))
        (call $nl)
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next))))
  (func (export "_start")
    (drop (call $args_sizes_get (i32.const 512) (i32.const 516)))
    (drop (call $args_get (i32.const 4096) (i32.const 8192)))
    (call $print_list (i32.load (i32.const 512)) (i32.const 4096))
    (drop (call $environ_sizes_get (i32.const 520) (i32.const 524)))
    (drop (call $environ_get (i32.const 12288) (i32.const 16384)))
    (call $print_list (i32.load (i32.const 520)) (i32.const 12288))))
