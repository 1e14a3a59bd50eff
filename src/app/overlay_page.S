/* The screen overlay page (overlay_page.html), served verbatim over qx://. */
    .section .rodata.qx_overlay_page, "a"
    .globl qx_overlay_page_begin
    .hidden qx_overlay_page_begin
qx_overlay_page_begin:
    .incbin QX_OVERLAY_PAGE
    .globl qx_overlay_page_end
    .hidden qx_overlay_page_end
qx_overlay_page_end:
    .section .note.GNU-stack, "", @progbits
