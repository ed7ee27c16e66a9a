;; Writes a line, then leaves through proc_exit with status 7.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  ;; @helpers
  (memory (export "memory") 1)
  (data (i32.const 1024) "bye\n")
  (func (export "_start")
    (call $write (i32.const 1) (i32.const 1024) (i32.const 4))
    (call $proc_exit (i32.const 7))
    unreachable))
