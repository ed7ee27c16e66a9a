;; No WASI at all: an exported main returning a value, globals and memory the
;; host reads and writes.
(module
  (memory (export "memory") 1)
  (global (export "__heap_top") (mut i32) (i32.const 4096))
  (global (export "limit") i64 (i64.const -5))
  (data (i32.const 100) "\2a\00\00\00hello")
  (func (export "main") (result i32) (i32.const 42))
  (func (export "add") (param i64 f64) (result f64)
    (f64.add (f64.convert_i64_s (local.get 0)) (local.get 1)))
  (func (export "halve") (param f32) (result f32) (f32.div (local.get 0) (f32.const 2)))
  (func (export "store") (param i32 i32) (i32.store (local.get 0) (local.get 1))))
