;; Traps of several kinds, and recursion deeper than the interpreter's own
;; default stacks allow.
(module
  (func (export "main") (result i32) unreachable)
  (func (export "_start") unreachable)
  (func (export "div") (param i32) (result i32) (i32.div_s (i32.const 1) (local.get 0)))
  (func $depth (export "depth") (param i32) (result i32)
    (if (result i32) (i32.eqz (local.get 0))
      (then (i32.const 0))
      (else (i32.add (i32.const 1) (call $depth (i32.sub (local.get 0) (i32.const 1)))))))
  (func $forever (export "forever") (result i32) (i32.add (i32.const 1) (call $forever)))
  ;; A call in tail position: compiled, it must stay a call that uses stack.
  (func $tail (export "tail") (param i32) (result i32) (call $tail (i32.add (local.get 0) (i32.const 1)))))
