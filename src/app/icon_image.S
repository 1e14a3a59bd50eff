/* The built-in application icon (drawn by shell/draw_icon.c at build time). */
    .section .rodata.qx_app_icon, "a"
    .globl qx_app_icon_begin
    .hidden qx_app_icon_begin
qx_app_icon_begin:
    .incbin QX_APP_ICON
    .globl qx_app_icon_end
    .hidden qx_app_icon_end
qx_app_icon_end:
    .section .note.GNU-stack, "", @progbits
