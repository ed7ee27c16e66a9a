  ;; Output helpers shared by the fixtures (spliced in where a fixture says
  ;; ";; @helpers"; the fixture imports fd_write as $fd_write). Scratch
  ;; memory: iovec at 0, count at 8, digits below 48, newline at 60.
  (data (i32.const 60) "\n")
  (func $write (param $fd i32) (param $ptr i32) (param $len i32)
    (i32.store (i32.const 0) (local.get $ptr))
    (i32.store (i32.const 4) (local.get $len))
    (drop (call $fd_write (local.get $fd) (i32.const 0) (i32.const 1) (i32.const 8))))
  (func $nl (call $write (i32.const 1) (i32.const 60) (i32.const 1)))
  (func $strlen (param $p i32) (result i32) (local $n i32)
    (block $done
      (loop $next
        (br_if $done (i32.eqz (i32.load8_u (i32.add (local.get $p) (local.get $n)))))
        (local.set $n (i32.add (local.get $n) (i32.const 1)))
        (br $next)))
    (local.get $n))
  (func $print_cstr (param $p i32)
    (call $write (i32.const 1) (local.get $p) (call $strlen (local.get $p))))
  ;; Prints an unsigned decimal number and a newline.
  (func $print_u32 (param $v i32) (local $p i32)
    (local.set $p (i32.const 48))
    (loop $digit
      (local.set $p (i32.sub (local.get $p) (i32.const 1)))
      (i32.store8 (local.get $p) (i32.add (i32.const 48) (i32.rem_u (local.get $v) (i32.const 10))))
      (local.set $v (i32.div_u (local.get $v) (i32.const 10)))
      (br_if $digit (local.get $v)))
    (call $write (i32.const 1) (local.get $p) (i32.sub (i32.const 48) (local.get $p)))
    (call $nl))
