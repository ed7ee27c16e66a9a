;; The five programs of bench_runtime, the same algorithms as programs.c.
;; Each export takes its size and returns a checksum the C version must match.
(module
  (memory (export "memory") 8)

  ;; Naive recursive Fibonacci.
  (func $fib (export "fib") (param $n i32) (result i32)
    (if (result i32) (i32.lt_u (local.get $n) (i32.const 2))
      (then (local.get $n))
      (else (i32.add (call $fib (i32.sub (local.get $n) (i32.const 1)))
                     (call $fib (i32.sub (local.get $n) (i32.const 2)))))))

  ;; Sieve of Eratosthenes over bytes from address 0, `rounds` times over
  ;; 100000 numbers; returns the number of primes of the last round.
  (func (export "sieve") (param $rounds i32) (result i32)
    (local $r i32) (local $i i32) (local $j i32) (local $count i32)
    (local.set $r (i32.const 0))
    (block $done (loop $round
      (br_if $done (i32.ge_u (local.get $r) (local.get $rounds)))
      (memory.fill (i32.const 0) (i32.const 1) (i32.const 100000))
      (local.set $count (i32.const 0))
      (local.set $i (i32.const 2))
      (block $end (loop $outer
        (br_if $end (i32.ge_u (local.get $i) (i32.const 100000)))
        (if (i32.load8_u (local.get $i))
          (then
            (local.set $count (i32.add (local.get $count) (i32.const 1)))
            (local.set $j (i32.mul (local.get $i) (local.get $i)))
            (block $jend (loop $inner
              (br_if $jend (i32.ge_u (local.get $j) (i32.const 100000)))
              (i32.store8 (local.get $j) (i32.const 0))
              (local.set $j (i32.add (local.get $j) (local.get $i)))
              (br $inner)))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $outer)))
      (local.set $r (i32.add (local.get $r) (i32.const 1)))
      (br $round)))
    (local.get $count))

  ;; C = A x B for n x n i32 matrices (n <= 200) at 0, 160000 and 320000:
  ;; A[i][j] = i + j, B[i][j] = i - j; returns the sum of C wrapping.
  (func (export "matrix") (param $n i32) (result i32)
    (local $i i32) (local $j i32) (local $k i32) (local $sum i32) (local $acc i32)
    (local.set $i (i32.const 0))
    (block $e1 (loop $l1
      (br_if $e1 (i32.ge_u (local.get $i) (local.get $n)))
      (local.set $j (i32.const 0))
      (block $e2 (loop $l2
        (br_if $e2 (i32.ge_u (local.get $j) (local.get $n)))
        (i32.store (i32.shl (i32.add (i32.mul (local.get $i) (local.get $n)) (local.get $j)) (i32.const 2))
                   (i32.add (local.get $i) (local.get $j)))
        (i32.store offset=160000 (i32.shl (i32.add (i32.mul (local.get $i) (local.get $n)) (local.get $j)) (i32.const 2))
                   (i32.sub (local.get $i) (local.get $j)))
        (local.set $j (i32.add (local.get $j) (i32.const 1)))
        (br $l2)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $l1)))
    (local.set $i (i32.const 0))
    (block $e3 (loop $l3
      (br_if $e3 (i32.ge_u (local.get $i) (local.get $n)))
      (local.set $j (i32.const 0))
      (block $e4 (loop $l4
        (br_if $e4 (i32.ge_u (local.get $j) (local.get $n)))
        (local.set $acc (i32.const 0))
        (local.set $k (i32.const 0))
        (block $e5 (loop $l5
          (br_if $e5 (i32.ge_u (local.get $k) (local.get $n)))
          (local.set $acc (i32.add (local.get $acc)
            (i32.mul
              (i32.load (i32.shl (i32.add (i32.mul (local.get $i) (local.get $n)) (local.get $k)) (i32.const 2)))
              (i32.load offset=160000 (i32.shl (i32.add (i32.mul (local.get $k) (local.get $n)) (local.get $j)) (i32.const 2))))))
          (local.set $k (i32.add (local.get $k) (i32.const 1)))
          (br $l5)))
        (i32.store offset=320000 (i32.shl (i32.add (i32.mul (local.get $i) (local.get $n)) (local.get $j)) (i32.const 2))
                   (local.get $acc))
        (local.set $sum (i32.add (local.get $sum) (local.get $acc)))
        (local.set $j (i32.add (local.get $j) (i32.const 1)))
        (br $l4)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $l3)))
    (local.get $sum))

  ;; A wrapping sum of i * i xor (i >> 3) for i below n, in 64 bits.
  (func (export "wrapsum") (param $n i32) (result i64)
    (local $i i64) (local $sum i64)
    (block $e (loop $l
      (br_if $e (i64.ge_u (local.get $i) (i64.extend_i32_u (local.get $n))))
      (local.set $sum (i64.add (local.get $sum)
        (i64.xor (i64.mul (local.get $i) (local.get $i)) (i64.shr_u (local.get $i) (i64.const 3)))))
      (local.set $i (i64.add (local.get $i) (i64.const 1)))
      (br $l)))
    (local.get $sum))

  ;; 1000 particles {x, y, vx, vy: i32} at 0 moved `steps` times, bouncing
  ;; off the walls of a 10000 x 10000 box; returns the sum of positions.
  (func (export "structs") (param $steps i32) (result i32)
    (local $s i32) (local $p i32) (local $at i32) (local $x i32) (local $y i32) (local $sum i32)
    (local.set $p (i32.const 0))
    (block $e0 (loop $l0
      (br_if $e0 (i32.ge_u (local.get $p) (i32.const 1000)))
      (local.set $at (i32.shl (local.get $p) (i32.const 4)))
      (i32.store (local.get $at) (i32.rem_u (i32.mul (local.get $p) (i32.const 7919)) (i32.const 10000)))
      (i32.store offset=4 (local.get $at) (i32.rem_u (i32.mul (local.get $p) (i32.const 104729)) (i32.const 10000)))
      (i32.store offset=8 (local.get $at) (i32.sub (i32.rem_u (local.get $p) (i32.const 13)) (i32.const 6)))
      (i32.store offset=12 (local.get $at) (i32.sub (i32.rem_u (local.get $p) (i32.const 17)) (i32.const 8)))
      (local.set $p (i32.add (local.get $p) (i32.const 1)))
      (br $l0)))
    (block $e1 (loop $l1
      (br_if $e1 (i32.ge_u (local.get $s) (local.get $steps)))
      (local.set $p (i32.const 0))
      (block $e2 (loop $l2
        (br_if $e2 (i32.ge_u (local.get $p) (i32.const 1000)))
        (local.set $at (i32.shl (local.get $p) (i32.const 4)))
        (local.set $x (i32.add (i32.load (local.get $at)) (i32.load offset=8 (local.get $at))))
        (local.set $y (i32.add (i32.load offset=4 (local.get $at)) (i32.load offset=12 (local.get $at))))
        (if (i32.or (i32.lt_s (local.get $x) (i32.const 0)) (i32.ge_s (local.get $x) (i32.const 10000)))
          (then
            (i32.store offset=8 (local.get $at) (i32.sub (i32.const 0) (i32.load offset=8 (local.get $at))))
            (local.set $x (i32.add (local.get $x) (i32.shl (i32.load offset=8 (local.get $at)) (i32.const 1))))))
        (if (i32.or (i32.lt_s (local.get $y) (i32.const 0)) (i32.ge_s (local.get $y) (i32.const 10000)))
          (then
            (i32.store offset=12 (local.get $at) (i32.sub (i32.const 0) (i32.load offset=12 (local.get $at))))
            (local.set $y (i32.add (local.get $y) (i32.shl (i32.load offset=12 (local.get $at)) (i32.const 1))))))
        (i32.store (local.get $at) (local.get $x))
        (i32.store offset=4 (local.get $at) (local.get $y))
        (local.set $p (i32.add (local.get $p) (i32.const 1)))
        (br $l2)))
      (local.set $s (i32.add (local.get $s) (i32.const 1)))
      (br $l1)))
    (local.set $p (i32.const 0))
    (block $e3 (loop $l3
      (br_if $e3 (i32.ge_u (local.get $p) (i32.const 1000)))
      (local.set $at (i32.shl (local.get $p) (i32.const 4)))
      (local.set $sum (i32.add (local.get $sum) (i32.add (i32.load (local.get $at)) (i32.load offset=4 (local.get $at)))))
      (local.set $p (i32.add (local.get $p) (i32.const 1)))
      (br $l3)))
    (local.get $sum))
)
