;; A guest growing its memory one page at a time and writing a word into
;; each new page, as a bump allocator does.
(module
  (memory 1)
  (func (export "grow") (param $pages i32) (result i32)
    (local $page i32)
    (block $done
      (loop $more
        (br_if $done (i32.ge_u (local.get $page) (local.get $pages)))
        (local.set $page (memory.grow (i32.const 1)))
        (br_if $done (i32.eq (local.get $page) (i32.const -1)))
        (i32.store (i32.shl (local.get $page) (i32.const 16)) (local.get $page))
        (br $more)))
    (memory.size)))
