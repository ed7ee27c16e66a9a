;; One line on standard output, one on standard error, then a normal return.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  ;; @helpers
  (memory (export "memory") 1)
  (data (i32.const 1024) "to stdout\n")
  (data (i32.const 1040) "to stderr\n")
  (func (export "_start")
    (call $write (i32.const 1) (i32.const 1024) (i32.const 10))
    (call $write (i32.const 2) (i32.const 1040) (i32.const 10))))
