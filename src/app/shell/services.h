// The shell's dialogs, clipboard, notifications and global shortcuts: the
// functions of their block of the C table (services.cpp).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "app/shell/shell_abi.h"

namespace qx_shell {

void services_init(const QxShellHost* host);
// At the end of the loop: our clipboard text goes to a clipboard manager.
void services_at_exit();

void clipboard_read_text(void (*done)(void* ctx, const char* text, const char* err), void* ctx);
int clipboard_write_text(const char* text, size_t len, char* err, size_t err_len);
int clipboard_clear(char* err, size_t err_len);
void notify(const char* app_name, const char* summary, const char* body);
void file_dialog(int mode, const char* title, const char* start_dir, const char* file_name,
                 const char* const* filter_names, const char* const* filter_patterns, size_t filter_count,
                 void (*done)(void* ctx, const char* const* paths, const char* const* uris, size_t count), void* ctx);
void message_dialog(const char* title, const char* message, int kind, int cancel, void (*done)(void* ctx, int ok),
                    void* ctx);
int hotkey_grab(uint32_t hotkey_id, uint32_t keysym, uint32_t modifiers, char* err, size_t err_len);
int hotkey_ungrab(uint32_t hotkey_id, char* err, size_t err_len);
void run_on_gui(void (*fn)(void* data), void* data);

}  // namespace qx_shell
