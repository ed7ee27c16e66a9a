;; Opens the named pipe "pipe" in the mounted directory, which nothing else
;; has open: for writing, then for reading (and reads it). Prints each error
;; number and the byte count read.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_open" (func $path_open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
  ;; @helpers
  (memory (export "memory") 1)
  (data (i32.const 1024) "pipe")
  (func $open (param $rights i64) (result i32)
    (call $path_open (i32.const 3) (i32.const 0) (i32.const 1024) (i32.const 4)
      (i32.const 0) (local.get $rights) (i64.const 0) (i32.const 0) (i32.const 768)))
  (func (export "_start")
    (call $print_u32 (call $open (i64.const 64)))
    (call $print_u32 (call $open (i64.const 2)))
    (i32.store (i32.const 800) (i32.const 2048))
    (i32.store (i32.const 804) (i32.const 16))
    (call $print_u32 (call $fd_read (i32.load (i32.const 768)) (i32.const 800) (i32.const 1) (i32.const 772)))
    (call $print_u32 (i32.load (i32.const 772)))))
