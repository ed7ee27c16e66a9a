;; Reads standard input into two iovecs where the first one's buffer is the
;; second iovec itself: the bytes read first rewrite the second entry to
;; point far outside memory. The host must fill the buffers it checked, so
;; the rest of the input lands at 1024. Prints the byte count and that text.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  ;; @helpers
  (memory (export "memory") 1)
  (func (export "_start")
    (i32.store (i32.const 256) (i32.const 264))
    (i32.store (i32.const 260) (i32.const 8))
    (i32.store (i32.const 264) (i32.const 1024))
    (i32.store (i32.const 268) (i32.const 16))
    (call $print_u32 (call $fd_read (i32.const 0) (i32.const 256) (i32.const 2) (i32.const 512)))
    (call $print_u32 (i32.load (i32.const 512)))
    (call $write (i32.const 1) (i32.const 1024) (i32.const 16))
    (call $nl)))
