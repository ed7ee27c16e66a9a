.intel_syntax noprefix

.text

.globl main
.type main, @function
main:
    push rbp
    mov rbp, rsp
    mov edi, 2
    lea rsi, [rip+str.0]
    mov edx, 3
    mov eax, 0
    call write
    lea rax, [rip+.rodata.vtable.67cf8608037190df]
    mov rax, [rax]
    call rax
    leave
    ret

answer:
    mov eax, 42
    ret

write:
    mov eax, 0
    ret
