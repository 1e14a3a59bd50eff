/* The setup page (setup_page.html), served as __qx_starter__/index.html. */
    .section .rodata.qx_setup_page, "a"
    .globl qx_setup_page_begin
    .hidden qx_setup_page_begin
qx_setup_page_begin:
    .incbin QX_SETUP_PAGE
    .globl qx_setup_page_end
    .hidden qx_setup_page_end
qx_setup_page_end:
    .section .note.GNU-stack, "", @progbits
