# Writes a mutant of a Ryn program: one to three small edits of the kind a
# hurried user makes, chosen by the seed, so that most mutants stay close to
# a program `ryn check` accepts. Comment lines (the expected-outcome header
# among them) are left alone.
#   awk -v seed=N -f fuzz/mutate.awk prog.ryn > mutant.ryn
#
# The edits: a number becomes a boundary value (0, -1, 2^31, 2^63 - 1, ...)
# or its neighbour; an operator becomes another of its family; a type name
# becomes another; a name becomes another name of the program; a line is
# deleted, doubled or swapped with the next.

function pick(n) { return int(rand() * n) + 1 }

# The start and length of the k-th match of re in line i (k from 1), found
# again each time: mawk has no match() with a capture array.
function nth(i, re, k,    s, off, found) {
  s = lines[i]; off = 0; found = 0
  while (match(s, re)) {
    found++
    if (found == k) { mstart = off + RSTART; mlen = RLENGTH; return 1 }
    off += RSTART + RLENGTH - 1
    s = substr(s, RSTART + RLENGTH)
    if (RLENGTH == 0) return 0
  }
  return 0
}

function count(i, re,    s, c) {
  s = lines[i]; c = 0
  while (match(s, re)) {
    c++
    s = substr(s, RSTART + RLENGTH)
    if (RLENGTH == 0) break
  }
  return c
}

# Replaces a random match of re on a random code line with a word chosen
# by replacement(kind, old); false when no code line matches.
function replaceToken(re, kind,    tries, i, c, old) {
  for (tries = 0; tries < 20; tries++) {
    i = code[pick(ncode)]
    c = count(i, re)
    if (c == 0) continue
    if (!nth(i, re, pick(c))) continue
    old = substr(lines[i], mstart, mlen)
    lines[i] = substr(lines[i], 1, mstart - 1) replacement(kind, old) substr(lines[i], mstart + mlen)
    return 1
  }
  return 0
}

# A boundary value of the integer types, or a neighbour of old.
function boundary(old,    n, list) {
  n = split("0 1 -1 2 7 8 31 32 63 64 127 128 255 256 32767 65535 2147483647 2147483648 4294967295 4294967296 9223372036854775807 -9223372036854775808 18446744073709551615 +1 -1", list, " ")
  n = pick(n)
  if (list[n] == "+1") return old + 1
  if (list[n] == "-1" && pick(2) == 1) return old - 1
  return list[n]
}

function replacement(kind, old,    n, list) {
  if (kind == "number") {
    # The match holds the character before the number, kept as it is.
    match(old, /[0-9]+/)
    return substr(old, 1, RSTART - 1) boundary(substr(old, RSTART) + 0)
  }
  if (kind == "arith") { n = split("+ - * / % & | ^ << >>", list, " "); return list[pick(n)] }
  if (kind == "compare") { n = split("< <= > >= == !=", list, " "); return list[pick(n)] }
  if (kind == "logic") { n = split("&& ||", list, " "); return list[pick(n)] }
  if (kind == "type") {
    n = split("i8 i16 i32 i64 u8 u16 u32 u64 iw uw f32 f64 bool", list, " ")
    return list[pick(n)]
  }
  if (kind == "typeword") {
    match(old, /(i8|i16|i32|i64|u8|u16|u32|u64|iw|uw|f32|f64|bool)/)
    return substr(old, 1, RSTART - 1) replacement("type", "") substr(old, RSTART + RLENGTH)
  }
  if (kind == "name") return names[pick(nnames)]
  return old
}

{ lines[NR] = $0 }

END {
  srand(seed)
  ncode = 0
  for (i = 1; i <= NR; i++) {
    if (lines[i] !~ /^[ \t]*(\/\/|$)/) code[++ncode] = i
  }
  nnames = 0
  for (i = 1; i <= NR; i++) {
    s = lines[i]
    if (s ~ /^[ \t]*\/\//) continue
    while (match(s, /[A-Za-z_][A-Za-z_0-9]*/)) {
      w = substr(s, RSTART, RLENGTH)
      if (!(w in seen) && length(w) > 1) { seen[w] = 1; names[++nnames] = w }
      s = substr(s, RSTART + RLENGTH)
    }
  }
  if (ncode == 0) { for (i = 1; i <= NR; i++) print lines[i]; exit }
  edits = pick(3)
  for (e = 0; e < edits; e++) {
    op = pick(10)
    if (op <= 3) replaceToken("(^|[^A-Za-z_0-9.])[0-9]+", "number")
    else if (op == 4) replaceToken("(<<|>>|[-+*/%&|^])", "arith")
    else if (op == 5) replaceToken("(<=|>=|==|!=|<|>)", "compare")
    else if (op == 6) {
      if (!replaceToken("(&&|\\|\\|)", "logic")) replaceToken("(<=|>=|==|!=)", "compare")
    }
    else if (op == 7) replaceToken("(^|[^A-Za-z_0-9])(i8|i16|i32|i64|u8|u16|u32|u64|iw|uw|f32|f64|bool)([^A-Za-z_0-9]|$)", "typeword")
    else if (op == 8 && nnames > 0) replaceToken("[A-Za-z_][A-Za-z_0-9]*", "name")
    else {
      i = code[pick(ncode)]
      k = pick(3)
      if (k == 1) lines[i] = ""
      else if (k == 2) lines[i] = lines[i] "\n" lines[i]
      else if (i < NR) { t = lines[i]; lines[i] = lines[i + 1]; lines[i + 1] = t }
    }
  }
  for (i = 1; i <= NR; i++) print lines[i]
}
