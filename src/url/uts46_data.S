/* ICU's UTS #46 mapping ("uts46.nrm"), taken from the installed ICU at build time. */
    .section .rodata.qx_uts46_data, "a"
    .balign 16
    .globl qx_uts46_data
    .hidden qx_uts46_data
qx_uts46_data:
    .incbin QX_UTS46_DATA
    .section .note.GNU-stack, "", @progbits
