;; A library module in the shape of a C library: its own memory, exports
;; called by another module, and a _start that runs when it is instantiated.
(module
  (memory (export "memory") 1)
  (global $calls (mut i32) (i32.const 0))
  (func (export "add3") (param i32) (result i32)
    (global.set $calls (i32.add (global.get $calls) (i32.const 1)))
    (i32.add (local.get 0) (i32.const 3)))
  (func (export "calls") (result i32) (global.get $calls))
  (func (export "_start") (global.set $calls (i32.const 100))))
