;; Copies standard input to standard output, 5 bytes at a time.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  ;; @helpers
  (memory (export "memory") 1)
  (func (export "_start")
    (i32.store (i32.const 800) (i32.const 4096))
    (i32.store (i32.const 804) (i32.const 5))
    (block $eof
      (loop $more
        (br_if $eof (call $fd_read (i32.const 0) (i32.const 800) (i32.const 1) (i32.const 772)))
        (br_if $eof (i32.eqz (i32.load (i32.const 772))))
        (call $write (i32.const 1) (i32.const 4096) (i32.load (i32.const 772)))
        (br $more)))))
