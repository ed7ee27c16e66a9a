;; Writes "hello " to standard output, tries to rewind it, then writes
;; "world\n". Exits with the seek's error number, plus 100 when the stream
;; claims the right to seek.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_seek" (func $fd_seek (param i32 i64 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_fdstat_get" (func $fd_fdstat_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  ;; @helpers
  (memory (export "memory") 1)
  (data (i32.const 1024) "hello world\n")
  (func (export "_start") (local $code i32)
    (call $write (i32.const 1) (i32.const 1024) (i32.const 6))
    (local.set $code (call $fd_seek (i32.const 1) (i64.const 0) (i32.const 0) (i32.const 512)))
    (call $write (i32.const 1) (i32.const 1030) (i32.const 6))
    (drop (call $fd_fdstat_get (i32.const 1) (i32.const 2048)))
    (if (i32.wrap_i64 (i64.and (i64.load (i32.const 2056)) (i64.const 4)))
      (then (local.set $code (i32.add (local.get $code) (i32.const 100)))))
    (call $proc_exit (local.get $code))))
