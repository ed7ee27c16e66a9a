;; Hands the host pointers and lengths that leave the 64 KiB memory, some of
;; them wrapping around 32 bits, and prints each error number (EFAULT, 21).
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_sizes_get" (func $args_sizes_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "args_get" (func $args_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "random_get" (func $random_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "clock_time_get" (func $clock_time_get (param i32 i64 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_open" (func $path_open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_readdir" (func $fd_readdir (param i32 i32 i32 i64 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_prestat_dir_name" (func $fd_prestat_dir_name (param i32 i32 i32) (result i32)))
  ;; @helpers
  (memory (export "memory") 1)
  (data (i32.const 1024) "ok\n")
  (data (i32.const 1040) "still alive\n")
  (func (export "_start")
    ;; the iovec array itself outside memory
    (call $print_u32 (call $fd_write (i32.const 1) (i32.const 0xfffffff8) (i32.const 1) (i32.const 512)))
    ;; a buffer that runs past the end
    (i32.store (i32.const 256) (i32.const 0xfff0))
    (i32.store (i32.const 260) (i32.const 0x100))
    (call $print_u32 (call $fd_write (i32.const 1) (i32.const 256) (i32.const 1) (i32.const 512)))
    ;; a buffer whose end wraps around 32 bits
    (i32.store (i32.const 256) (i32.const 0xffffffff))
    (i32.store (i32.const 260) (i32.const 2))
    (call $print_u32 (call $fd_write (i32.const 1) (i32.const 256) (i32.const 1) (i32.const 512)))
    ;; an iovec count whose byte size wraps around 32 bits
    (i32.store (i32.const 256) (i32.const 1024))
    (i32.store (i32.const 260) (i32.const 3))
    (call $print_u32 (call $fd_write (i32.const 1) (i32.const 256) (i32.const 0x20000000) (i32.const 512)))
    ;; a good write whose result pointer lies just past the end
    (call $print_u32 (call $fd_write (i32.const 1) (i32.const 256) (i32.const 1) (i32.const 0x10000)))
    (i32.store (i32.const 256) (i32.const 0xffff))
    (call $print_u32 (call $fd_read (i32.const 0) (i32.const 256) (i32.const 1) (i32.const 512)))
    (call $print_u32 (call $args_sizes_get (i32.const 0xfffd) (i32.const 512)))
    (call $print_u32 (call $args_get (i32.const 0xfffe) (i32.const 512)))
    (call $print_u32 (call $random_get (i32.const 0xffffffff) (i32.const 2)))
    (call $print_u32 (call $clock_time_get (i32.const 0) (i64.const 0) (i32.const 0xfff9)))
    (call $print_u32 (call $path_open (i32.const 3) (i32.const 0) (i32.const 0xffffffff) (i32.const 2)
      (i32.const 0) (i64.const 2) (i64.const 0) (i32.const 0) (i32.const 512)))
    (call $print_u32 (call $fd_readdir (i32.const 3) (i32.const 0xffff0000) (i32.const 16) (i64.const 0) (i32.const 512)))
    (call $print_u32 (call $fd_prestat_dir_name (i32.const 3) (i32.const 0xffff) (i32.const 2)))
    (call $write (i32.const 1) (i32.const 1040) (i32.const 12))))
