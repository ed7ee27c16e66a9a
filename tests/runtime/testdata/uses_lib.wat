;; Imports two functions of the module instantiated as "mylib".
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "mylib" "add3" (func $add3 (param i32) (result i32)))
  (import "mylib" "calls" (func $calls (result i32)))
  ;; @helpers
  (memory (export "memory") 1)
  (func (export "_start")
    (call $print_u32 (call $add3 (i32.const 4)))
    (call $print_u32 (call $calls))))
