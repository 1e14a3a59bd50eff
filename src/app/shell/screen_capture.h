#pragma once
// The capture half of the screen tools' table entries (screen_capture.cpp).
#include "app/shell/shell_abi.h"

void* qx_screen_capture_open(char* err, size_t err_len);
int qx_screen_capture_monitors(void* capture, QxShellMonitor* out, size_t capacity, size_t* count, char* err,
                               size_t err_len);
int qx_screen_capture_image(void* capture, const QxShellMonitor* monitor, uint8_t** rgba, char* err, size_t err_len);
void qx_screen_capture_close(void* capture);
