;; The frame of the descriptor and directory-path cases: each case's body is
;; spliced in where _start says ";; @body". The mounted directory holds the
;; file "f", the directory "sub", and the links "lsub" (to sub) and "lf" (to
;; f). Each case prints error numbers, and 0 or 1 for a right.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_read" (func $fd_read (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_seek" (func $fd_seek (param i32 i64 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_fdstat_set_rights" (func $fd_fdstat_set_rights (param i32 i64 i64) (result i32)))
  (import "wasi_snapshot_preview1" "fd_readdir" (func $fd_readdir (param i32 i32 i32 i64 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_fdstat_get" (func $fd_fdstat_get (param i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_open" (func $path_open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_filestat_get" (func $path_filestat_get (param i32 i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_create_directory" (func $path_create_directory (param i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_remove_directory" (func $path_remove_directory (param i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_unlink_file" (func $path_unlink_file (param i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_rename" (func $path_rename (param i32 i32 i32 i32 i32 i32) (result i32)))
  ;; @helpers
  (memory (export "memory") 1)
  ;; Paths, each at its own 8 bytes: f, f/, sub, sub/, ., g, g/, lsub/, lf/,
  ;; new/, missing/.
  (data (i32.const 1024) "f")
  (data (i32.const 1032) "f/")
  (data (i32.const 1040) "sub")
  (data (i32.const 1048) "sub/")
  (data (i32.const 1056) ".")
  (data (i32.const 1064) "g")
  (data (i32.const 1072) "g/")
  (data (i32.const 1080) "lsub/")
  (data (i32.const 1088) "lf/")
  (data (i32.const 1096) "new/")
  (data (i32.const 1104) "missing/")
  ;; Opens beneath the mounted directory; the new descriptor is at 768.
  (func $open (param $path i32) (param $len i32) (param $oflags i32) (param $rights i64) (param $inheriting i64)
              (result i32)
    (call $path_open (i32.const 3) (i32.const 0) (local.get $path) (local.get $len) (local.get $oflags)
      (local.get $rights) (local.get $inheriting) (i32.const 0) (i32.const 768)))
  (func $opened (result i32) (i32.load (i32.const 768)))
  ;; fdstat at 2048: the rights at 2056, the inheriting rights at 2064.
  (func $fdstat (param $fd i32) (result i32) (call $fd_fdstat_get (local.get $fd) (i32.const 2048)))
  (func $rights (result i64) (i64.load (i32.const 2056)))
  (func $inheriting (result i64) (i64.load (i32.const 2064)))
  (func $has (param $rights i64) (param $right i64)
    (call $print_u32 (i64.ne (i64.and (local.get $rights) (local.get $right)) (i64.const 0))))
  ;; Reads or writes 2 bytes of descriptor $fd at 2560, through the iovec at
  ;; 2600; the count at 2608.
  (func $read2 (param $fd i32) (result i32)
    (i32.store (i32.const 2600) (i32.const 2560))
    (i32.store (i32.const 2604) (i32.const 2))
    (call $fd_read (local.get $fd) (i32.const 2600) (i32.const 1) (i32.const 2608)))
  (func $write2 (param $fd i32) (result i32)
    (i32.store (i32.const 2600) (i32.const 2560))
    (i32.store (i32.const 2604) (i32.const 2))
    (call $fd_write (local.get $fd) (i32.const 2600) (i32.const 1) (i32.const 2608)))
  ;; Lists directory $fd into 4096 (512 bytes) from cookie 0; the bytes used
  ;; at 2612. $entry prints the name and type of the entry at byte $at of it
  ;; and gives the byte after it.
  (func $list (param $fd i32) (result i32)
    (call $fd_readdir (local.get $fd) (i32.const 4096) (i32.const 512) (i64.const 0) (i32.const 2612)))
  (func $entry (param $at i32) (result i32) (local $len i32)
    (local.set $len (i32.load (i32.add (i32.const 4112) (local.get $at))))
    (call $write (i32.const 1) (i32.add (i32.const 4120) (local.get $at)) (local.get $len))
    (call $nl)
    (call $print_u32 (i32.load8_u (i32.add (i32.const 4116) (local.get $at))))
    (i32.add (local.get $at) (i32.add (i32.const 24) (local.get $len))))
  (func $inode (param $at i32) (result i64) (i64.load (i32.add (i32.const 4104) (local.get $at))))
  (func $stat (param $path i32) (param $len i32) (result i32)
    (call $path_filestat_get (i32.const 3) (i32.const 0) (local.get $path) (local.get $len) (i32.const 2304)))
  (func (export "_start")
    ;; @body
  ))
