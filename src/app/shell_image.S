/* The desktop shell module's bytes, carried inside every copy of qx. */
    .section .rodata.qx_shell_image, "a"
    .balign 64
    .globl qx_shell_image_begin
    .hidden qx_shell_image_begin
qx_shell_image_begin:
    .incbin QX_SHELL_IMAGE
    .globl qx_shell_image_end
    .hidden qx_shell_image_end
qx_shell_image_end:
    .section .note.GNU-stack, "", @progbits
