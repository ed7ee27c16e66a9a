.text

// C-ABI entry: call ryn.main, map Result to process exit code
.globl main
.type main, %function
main:

    // entry prologue
    sub sp, sp, #32                     // frame: 32 bytes
    stp x29, x30, [sp]
    mov x29, sp

    // stack limit: the entry's sp less the process's limit (8 MiB when unlimited or past 1 GiB), plus a margin for the C library and the panic report
    sub sp, sp, #16
    movn x9, #0x0
    str x9, [sp, #0]
    movz x0, #0x3
    add x1, sp, #0
    bl getrlimit
    ldr x9, [sp, #0]
    add sp, sp, #16
    movz x10, #0x4000, lsl #16
    cmp x9, x10
    movz x10, #0x80, lsl #16
    csel x9, x10, x9, hi
    add x10, sp, #0
    sub x10, x10, x9
    movz x9, #0x4, lsl #16
    add x10, x10, x9
    adrp x9, stack.limit
    add x9, x9, #:lo12:stack.limit
    str x10, [x9, #0]
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    movz x17, #0xc000
    str x17, [x16, #0]
    add x8, x29, #16                    // sret → Result slot
    adrp x0, __frame_region
    add x0, x0, #:lo12:__frame_region
    adrp x9, __frame_sp
    add x9, x9, #:lo12:__frame_sp
    stur x0, [x9]
    adrp x9, __frame_base_block
    add x9, x9, #:lo12:__frame_base_block
    stur x0, [x9]
    movz x0, #0x8000
    movk x0, #0x1, lsl #16
    stur x0, [x9, #8]
    bl ryn.main                         // call lowered main
    adrp x9, __panicking
    add x9, x9, #:lo12:__panicking
    ldur w10, [x9]
    cbz x10, .+24
    bl panic.report
    movz x0, #0x65
    ldp x29, x30, [sp]
    add sp, sp, #32
    ret
    ldur w9, [x29, #16]
    cbz x9, .+60
    adrp x1, .rodata.str.8
    add x1, x1, #:lo12:.rodata.str.8
    movz x2, #0x7
    movz x0, #0x2
    bl write
    adrp x1, .rodata.str.5
    add x1, x1, #:lo12:.rodata.str.5
    movz x2, #0x1
    movz x0, #0x2
    bl write
    movz x0, #0x1
    ldp x29, x30, [sp]
    add sp, sp, #32
    ret

    // Ok path: exit code = payload
    ldurb w0, [x29, #20]                // u8 Ok payload
    ldp x29, x30, [sp]
    add sp, sp, #32
    ret

// shapes.ryn@7:1 Square.area
area__67237977b18676ad:

    // stack checks
    adrp x16, stack.limit
    add x16, x16, #:lo12:stack.limit
    ldr x16, [x16, #0]
    sub x17, sp, #48
    cmp x17, x16
    b.cc .L_area__67237977b18676ad_stack_overflow
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x10
    sub x17, x17, x9
    cmp x17, #0
    b.lt .L_area__67237977b18676ad_stack_overflow
    str x17, [x16, #0]                  // take the aggregate budget

    // prologue
    sub sp, sp, #48                     // frame: 48 bytes
    stp x29, x30, [sp]
    mov x29, sp
    str x0, [x29, #16]
    ldr x0, [x29, #16]
    str x0, [x29, #24]
    ldr x0, [x29, #16]
    mov x1, x0
    ldr x0, [x29, #24]
    mul x0, x0, x1

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x10
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #48                     // release frame (48 bytes)
    ret
    brk #0                              // end of a function that returns a value

.L_area__67237977b18676ad_stack_overflow:

    // stack overflow at entry: nothing of the frame is reserved or taken yet
    stp x29, x30, [sp, #-16]!
    mov x29, sp
    adrp x0, .rodata.str.0
    add x0, x0, #:lo12:.rodata.str.0
    movz x1, #0xe
    bl panic.begin
    ldp x29, x30, [sp], #16
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0
    ret

// shapes.ryn@7:1 Square.area
area__67237977b18676ad.ifacethunk:

    // stack checks
    adrp x16, stack.limit
    add x16, x16, #:lo12:stack.limit
    ldr x16, [x16, #0]
    sub x17, sp, #48
    cmp x17, x16
    b.cc .L_area__67237977b18676ad_ifacethunk_stack_overflow
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x10
    sub x17, x17, x9
    cmp x17, #0
    b.lt .L_area__67237977b18676ad_ifacethunk_stack_overflow
    str x17, [x16, #0]                  // take the aggregate budget

    // prologue
    sub sp, sp, #48                     // frame: 48 bytes
    stp x29, x30, [sp]
    mov x29, sp
    mov x12, x0
    mov x0, x12
    ldur x0, [x0]
    str x0, [x29, #16]
    ldr x0, [x29, #16]
    str x0, [x29, #24]
    ldr x0, [x29, #16]
    mov x1, x0
    ldr x0, [x29, #24]
    mul x0, x0, x1
    mov x13, x0
    b .L_area__67237977b18676ad_ifacethunk_break

.L_area__67237977b18676ad_ifacethunk_break:
    mov x0, x13

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x10
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #48                     // release frame (48 bytes)
    ret
    brk #0                              // end of a function that returns a value

.L_area__67237977b18676ad_ifacethunk_stack_overflow:

    // stack overflow at entry: nothing of the frame is reserved or taken yet
    stp x29, x30, [sp, #-16]!
    mov x29, sp
    adrp x0, .rodata.str.0
    add x0, x0, #:lo12:.rodata.str.0
    movz x1, #0xe
    bl panic.begin
    ldp x29, x30, [sp], #16
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0
    ret

// shapes.ryn@17:1 main
ryn.main:

    // stack checks
    adrp x16, stack.limit
    add x16, x16, #:lo12:stack.limit
    ldr x16, [x16, #0]
    sub x17, sp, #144
    cmp x17, x16
    b.cc .L_ryn_main_stack_overflow
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    sub x17, x17, x9
    cmp x17, #0
    b.lt .L_ryn_main_stack_overflow
    str x17, [x16, #0]                  // take the aggregate budget

    // prologue
    sub sp, sp, #144                    // frame: 144 bytes
    stp x29, x30, [sp]
    mov x29, sp
    str x8, [x29, #32]                  // spill sret ptr (x8)
    movz x0, #0x2
    str x0, [x29, #16]
    movz x0, #0x3
    str x0, [x29, #24]
    add x0, x29, #16
    add x9, x29, #80
    stur x0, [x9]
    adrp x0, .rodata.vtable.0
    add x0, x0, #:lo12:.rodata.vtable.0
    add x9, x29, #80
    stur x0, [x9, #8]
    add x0, x29, #80
    str x0, [x29, #48]
    add x0, x29, #24
    add x9, x29, #96
    stur x0, [x9]
    adrp x0, .rodata.vtable.0
    add x0, x0, #:lo12:.rodata.vtable.0
    add x9, x29, #96
    stur x0, [x9, #8]
    add x0, x29, #96
    str x0, [x29, #64]
    ldr x0, [x29, #48]
    ldr x1, [x29, #64]

    // push call-site record
    adrp x10, __frame_depth
    add x10, x10, #:lo12:__frame_depth
    ldur w9, [x10]
    movz x11, #0x1000
    cmp x9, x11
    b.cc .L_ryn_main_frame_room
    adrp x0, .rodata.str.0
    add x0, x0, #:lo12:.rodata.str.0
    movz x1, #0xe
    bl panic.begin
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #144                    // release frame (144 bytes)
    ret

.L_ryn_main_frame_room:
    add x9, x9, #1
    stur w9, [x10]
    adrp x10, __frame_sp
    add x10, x10, #:lo12:__frame_sp
    ldur x9, [x10]
    adrp x11, .rodata.str.1
    add x11, x11, #:lo12:.rodata.str.1
    stur x11, [x9]
    movz x11, #0xa
    stur x11, [x9, #8]
    movz x11, #0x14
    movk x11, #0xd, lsl #32
    stur x11, [x9, #16]
    add x9, x9, #24
    stur x9, [x10]
    bl total
    adrp x10, __frame_sp
    add x10, x10, #:lo12:__frame_sp
    ldur x9, [x10]
    sub x9, x9, #24
    stur x9, [x10]
    adrp x10, __frame_depth
    add x10, x10, #:lo12:__frame_depth
    ldur w9, [x10]
    sub x9, x9, #1
    stur w9, [x10]

    // panic check (callee can panic)
    adrp x9, __panicking
    add x9, x9, #:lo12:__panicking
    ldur w10, [x9]
    cbz x10, .L_ryn_main_skip
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #144                    // release frame (144 bytes)
    ret

.L_ryn_main_skip:
    adrp x9, .data.global.0_count
    add x9, x9, #:lo12:.data.global.0_count
    stur x0, [x9]
    adrp x0, .data.global.0_count
    add x0, x0, #:lo12:.data.global.0_count
    ldur x0, [x0]
    str x0, [x29, #48]
    movz x1, #0xd
    ldr x0, [x29, #48]
    cmp x0, x1
    b.eq .L_ryn_main_endif
    add x9, x29, #112
    adrp x10, .rodata.str.2
    add x10, x10, #:lo12:.rodata.str.2
    stur x10, [x9]
    movz x10, #0x9
    stur x10, [x9, #8]
    mov x0, x9
    ldur x1, [x0, #8]
    ldur x0, [x0]
    bl panic.begin
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #144                    // release frame (144 bytes)
    ret

.L_ryn_main_endif:
    movz x0, #0x0
    add x9, x29, #132
    sturb w0, [x9]
    add x9, x29, #128
    stur wzr, [x9]
    add x0, x29, #128
    ldr x9, [x29, #32]
    ldur x10, [x0]
    stur x10, [x9]
    ldr x0, [x29, #32]

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #144                    // release frame (144 bytes)
    ret
    brk #0                              // end of a function that returns a value

.L_ryn_main_stack_overflow:

    // stack overflow at entry: nothing of the frame is reserved or taken yet
    stp x29, x30, [sp, #-16]!
    mov x29, sp
    adrp x0, .rodata.str.0
    add x0, x0, #:lo12:.rodata.str.0
    movz x1, #0xe
    bl panic.begin
    ldp x29, x30, [sp], #16
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0
    ret

// shapes.ryn@13:1 total
total:

    // stack checks
    adrp x16, stack.limit
    add x16, x16, #:lo12:stack.limit
    ldr x16, [x16, #0]
    sub x17, sp, #160
    cmp x17, x16
    b.cc .L_total_stack_overflow
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    sub x17, x17, x9
    cmp x17, #0
    b.lt .L_total_stack_overflow
    str x17, [x16, #0]                  // take the aggregate budget

    // prologue
    sub sp, sp, #160                    // frame: 160 bytes
    stp x29, x30, [sp]
    mov x29, sp
    str x0, [x29, #16]
    str x1, [x29, #24]
    ldr x0, [x29, #16]
    add x9, x29, #96
    ldur x10, [x0]
    stur x10, [x9]
    ldur x10, [x0, #8]
    stur x10, [x9, #8]
    add x9, x29, #96
    str x9, [x29, #32]
    ldr x0, [x29, #32]
    ldur x0, [x0, #8]
    str x0, [x29, #48]
    movz x1, #0x0
    ldr x0, [x29, #48]
    cmp x0, x1
    b.ne .L_total_endif
    add x9, x29, #112
    adrp x10, .rodata.str.3
    add x10, x10, #:lo12:.rodata.str.3
    stur x10, [x9]
    movz x10, #0x25
    stur x10, [x9, #8]
    mov x0, x9
    ldur x1, [x0, #8]
    ldur x0, [x0]
    bl panic.begin
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #160                    // release frame (160 bytes)
    ret

.L_total_endif:
    ldr x0, [x29, #32]
    ldur x0, [x0, #8]
    ldur x0, [x0]
    str x0, [x29, #48]
    ldr x0, [x29, #32]
    ldur x0, [x0]
    str x0, [x29, #64]
    ldr x0, [x29, #64]

    // push call-site record
    adrp x10, __frame_depth
    add x10, x10, #:lo12:__frame_depth
    ldur w9, [x10]
    movz x11, #0x1000
    cmp x9, x11
    b.cc .L_total_frame_room
    adrp x0, .rodata.str.0
    add x0, x0, #:lo12:.rodata.str.0
    movz x1, #0xe
    bl panic.begin
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #160                    // release frame (160 bytes)
    ret

.L_total_frame_room:
    add x9, x9, #1
    stur w9, [x10]
    adrp x10, __frame_sp
    add x10, x10, #:lo12:__frame_sp
    ldur x9, [x10]
    adrp x11, .rodata.str.1
    add x11, x11, #:lo12:.rodata.str.1
    stur x11, [x9]
    movz x11, #0xa
    stur x11, [x9, #8]
    movz x11, #0xe
    movk x11, #0xc, lsl #32
    stur x11, [x9, #16]
    add x9, x9, #24
    stur x9, [x10]
    ldr x11, [x29, #48]
    blr x11
    adrp x10, __frame_sp
    add x10, x10, #:lo12:__frame_sp
    ldur x9, [x10]
    sub x9, x9, #24
    stur x9, [x10]
    adrp x10, __frame_depth
    add x10, x10, #:lo12:__frame_depth
    ldur w9, [x10]
    sub x9, x9, #1
    stur w9, [x10]

    // panic check (callee can panic)
    adrp x9, __panicking
    add x9, x9, #:lo12:__panicking
    ldur w10, [x9]
    cbz x10, .L_total_skip
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #160                    // release frame (160 bytes)
    ret

.L_total_skip:
    str x0, [x29, #48]
    ldr x0, [x29, #24]
    add x9, x29, #128
    ldur x10, [x0]
    stur x10, [x9]
    ldur x10, [x0, #8]
    stur x10, [x9, #8]
    add x9, x29, #128
    str x9, [x29, #40]
    ldr x0, [x29, #40]
    ldur x0, [x0, #8]
    str x0, [x29, #64]
    movz x1, #0x0
    ldr x0, [x29, #64]
    cmp x0, x1
    b.ne .L_total_endif1
    add x9, x29, #144
    adrp x10, .rodata.str.3
    add x10, x10, #:lo12:.rodata.str.3
    stur x10, [x9]
    movz x10, #0x25
    stur x10, [x9, #8]
    mov x0, x9
    ldur x1, [x0, #8]
    ldur x0, [x0]
    bl panic.begin
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #160                    // release frame (160 bytes)
    ret

.L_total_endif1:
    ldr x0, [x29, #40]
    ldur x0, [x0, #8]
    ldur x0, [x0]
    str x0, [x29, #64]
    ldr x0, [x29, #40]
    ldur x0, [x0]
    str x0, [x29, #80]
    ldr x0, [x29, #80]

    // push call-site record
    adrp x10, __frame_depth
    add x10, x10, #:lo12:__frame_depth
    ldur w9, [x10]
    movz x11, #0x1000
    cmp x9, x11
    b.cc .L_total_frame_room1
    adrp x0, .rodata.str.0
    add x0, x0, #:lo12:.rodata.str.0
    movz x1, #0xe
    bl panic.begin
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #160                    // release frame (160 bytes)
    ret

.L_total_frame_room1:
    add x9, x9, #1
    stur w9, [x10]
    adrp x10, __frame_sp
    add x10, x10, #:lo12:__frame_sp
    ldur x9, [x10]
    adrp x11, .rodata.str.1
    add x11, x11, #:lo12:.rodata.str.1
    stur x11, [x9]
    movz x11, #0xa
    stur x11, [x9, #8]
    movz x11, #0xe
    movk x11, #0x17, lsl #32
    stur x11, [x9, #16]
    add x9, x9, #24
    stur x9, [x10]
    ldr x11, [x29, #64]
    blr x11
    adrp x10, __frame_sp
    add x10, x10, #:lo12:__frame_sp
    ldur x9, [x10]
    sub x9, x9, #24
    stur x9, [x10]
    adrp x10, __frame_depth
    add x10, x10, #:lo12:__frame_depth
    ldur w9, [x10]
    sub x9, x9, #1
    stur w9, [x10]

    // panic check (callee can panic)
    adrp x9, __panicking
    add x9, x9, #:lo12:__panicking
    ldur w10, [x9]
    cbz x10, .L_total_skip1
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #160                    // release frame (160 bytes)
    ret

.L_total_skip1:
    mov x1, x0
    ldr x0, [x29, #48]
    add x0, x0, x1

    // epilogue
    adrp x16, stack.aggregates
    add x16, x16, #:lo12:stack.aggregates
    ldr x17, [x16, #0]
    movz x9, #0x20
    add x17, x17, x9
    str x17, [x16, #0]                  // give back the aggregate budget
    ldp x29, x30, [sp]
    add sp, sp, #160                    // release frame (160 bytes)
    ret
    brk #0                              // end of a function that returns a value

.L_total_stack_overflow:

    // stack overflow at entry: nothing of the frame is reserved or taken yet
    stp x29, x30, [sp, #-16]!
    mov x29, sp
    adrp x0, .rodata.str.0
    add x0, x0, #:lo12:.rodata.str.0
    movz x1, #0xe
    bl panic.begin
    ldp x29, x30, [sp], #16
    movz x0, #0x0
    movz x1, #0x0
    fmov d0, x0
    ret

panic.begin:
    movz x9, #0x100
    cmp x1, x9
    b.ls .+136
    movz x1, #0xfd
    add x11, x0, x1
    ldurb w10, [x11]
    movz x11, #0x6
    lsr w10, w10, w11
    movz x11, #0x2
    cmp x10, x11
    b.ne .+16
    sub x1, x1, #1
    cmp x1, #0
    b.ne .-36
    adrp x9, panic.message
    add x9, x9, #:lo12:panic.message
    add x11, x9, x1
    movz x10, #0xe2
    sturb w10, [x11]
    movz x10, #0x80
    sturb w10, [x11, #1]
    movz x10, #0xa6
    sturb w10, [x11, #2]
    mov x3, x0
    mov x4, x9
    mov x5, x1
    cmp x5, #0
    b.eq .+28
    ldurb w11, [x3]
    sturb w11, [x4]
    add x3, x3, #1
    add x4, x4, #1
    sub x5, x5, #1
    b .-28
    add x1, x1, #3
    b .+56
    adrp x9, panic.message
    add x9, x9, #:lo12:panic.message
    mov x3, x0
    mov x4, x9
    mov x5, x1
    cmp x5, #0
    b.eq .+28
    ldurb w11, [x3]
    sturb w11, [x4]
    add x3, x3, #1
    add x4, x4, #1
    sub x5, x5, #1
    b .-28
    adrp x11, __panic_record
    add x11, x11, #:lo12:__panic_record
    stur x9, [x11]
    stur x1, [x11, #8]
    adrp x9, __frame_depth
    add x9, x9, #:lo12:__frame_depth
    ldur w1, [x9]
    movz x10, #0x20
    cmp x1, x10
    csel x2, x10, x1, hi
    str w2, [x11, #784]
    sub x1, x1, x2
    movz x10, #0x18
    mul x1, x1, x10
    adrp x9, __frame_region
    add x9, x9, #:lo12:__frame_region
    add x9, x9, x1
    add x10, x11, #16
    movz x1, #0x18
    mul x2, x2, x1
    cmp x2, #0
    b.eq .+28
    ldur x1, [x9]
    stur x1, [x10]
    add x9, x9, #8
    add x10, x10, #8
    sub x2, x2, #8
    b .-28
    adrp x9, __panicking
    add x9, x9, #:lo12:__panicking
    movz x10, #0x1
    stur w10, [x9]
    ret

panic.report:
    sub sp, sp, #64
    stp x29, x30, [sp]
    mov x29, sp
    str x19, [x29, #16]
    str x20, [x29, #24]
    adrp x1, .rodata.str.4
    add x1, x1, #:lo12:.rodata.str.4
    movz x2, #0x7
    movz x0, #0x2
    bl write
    adrp x19, __panic_record
    add x19, x19, #:lo12:__panic_record
    ldur x1, [x19]
    ldur x2, [x19, #8]
    movz x0, #0x2
    bl write
    adrp x1, .rodata.str.5
    add x1, x1, #:lo12:.rodata.str.5
    movz x2, #0x1
    movz x0, #0x2
    bl write
    ldr w20, [x19, #784]
    cmp x20, #0
    b.eq .+256
    sub x20, x20, #1
    adrp x1, .rodata.str.6
    add x1, x1, #:lo12:.rodata.str.6
    movz x2, #0x5
    movz x0, #0x2
    bl write
    movz x9, #0x18
    mul x9, x20, x9
    add x9, x19, x9
    add x9, x9, #16
    str x9, [x29, #32]
    ldur x1, [x9]
    ldur x2, [x9, #8]
    movz x0, #0x2
    bl write
    adrp x1, .rodata.str.7
    add x1, x1, #:lo12:.rodata.str.7
    movz x2, #0x1
    movz x0, #0x2
    bl write
    ldr x9, [x29, #32]
    ldur w0, [x9, #16]
    add x1, x29, #64
    movz x2, #0x0
    movz x10, #0xa
    udiv x11, x0, x10
    msub x9, x11, x10, x0
    add x9, x9, #48
    sub x1, x1, #1
    sturb w9, [x1]
    add x2, x2, #1
    mov x0, x11
    cmp x0, #0
    b.ne .-32
    movz x0, #0x2
    bl write
    adrp x1, .rodata.str.7
    add x1, x1, #:lo12:.rodata.str.7
    movz x2, #0x1
    movz x0, #0x2
    bl write
    ldr x9, [x29, #32]
    ldur w0, [x9, #20]
    add x1, x29, #64
    movz x2, #0x0
    movz x10, #0xa
    udiv x11, x0, x10
    msub x9, x11, x10, x0
    add x9, x9, #48
    sub x1, x1, #1
    sturb w9, [x1]
    add x2, x2, #1
    mov x0, x11
    cmp x0, #0
    b.ne .-32
    movz x0, #0x2
    bl write
    adrp x1, .rodata.str.5
    add x1, x1, #:lo12:.rodata.str.5
    movz x2, #0x1
    movz x0, #0x2
    bl write
    b .-256
    ldr x19, [x29, #16]
    ldr x20, [x29, #24]
    ldp x29, x30, [sp]
    add sp, sp, #64
    ret

.section .rodata

// interface vtable
.rodata.vtable.0:
    .quad area__67237977b18676ad.ifacethunk

.rodata.str.0:
    .ascii "stack overflow"

.rodata.str.1:
    .ascii "shapes.ryn"

.rodata.str.2:
    .ascii "say \"hi\"\n"

.rodata.str.3:
    .ascii "method call on a zero interface value"

.rodata.str.4:
    .ascii "panic: "

.rodata.str.5:
    .ascii "\n"

.rodata.str.6:
    .ascii "  at "

.rodata.str.7:
    .ascii ":"

.rodata.str.8:
    .ascii "error: "

.section .data

// process-wide unwind flag
__panicking:
    .zero 8

// static panic record
__panic_record:
    .zero 1024

panic.message:
    .zero 256

stack.limit:
    .zero 8

stack.aggregates:
    .zero 8

heap.boxes:
    .zero 8

// call-frame shadow stack region
__frame_region:
    .zero 98304

// frame stack cursor
__frame_sp:
    .zero 8

// live frame count
__frame_depth:
    .zero 8

// frameBase() fat pointer
__frame_base_block:
    .zero 16

.section .bss

.data.global.0_count:
    .zero 8
