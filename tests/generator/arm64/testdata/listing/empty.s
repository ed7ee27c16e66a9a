.text

// C-ABI entry: call ryn.main, map Result to process exit code
.globl main
.type main, %function
main:

    // entry prologue
    sub sp, sp, #32                     // frame: 32 bytes
    stp x29, x30, [sp]
    mov x29, sp
    add x8, x29, #16                    // sret → Result slot
    bl ryn.main                         // call lowered main
    ldur w9, [x29, #16]
    cbz x9, .+60
    adrp x1, .rodata.str.0
    add x1, x1, #:lo12:.rodata.str.0
    movz x2, #0x7
    movz x0, #0x2
    bl write
    adrp x1, .rodata.str.1
    add x1, x1, #:lo12:.rodata.str.1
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

// empty.ryn@3:1 main
ryn.main:

    // prologue
    sub sp, sp, #48                     // frame: 48 bytes
    stp x29, x30, [sp]
    mov x29, sp
    str x8, [x29, #16]                  // spill sret ptr (x8)
    movz x0, #0x0
    add x9, x29, #36
    sturb w0, [x9]
    add x9, x29, #32
    stur wzr, [x9]
    add x0, x29, #32
    ldr x9, [x29, #16]
    ldur x10, [x0]
    stur x10, [x9]
    ldr x0, [x29, #16]

    // epilogue
    ldp x29, x30, [sp]
    add sp, sp, #48                     // release frame (48 bytes)
    ret
    brk #0                              // end of a function that returns a value

.section .rodata

.rodata.str.0:
    .ascii "error: "

.rodata.str.1:
    .ascii "\n"
