#pragma once
// The module's Secret Service calls behind the C table's secret_* entries
// (see shell_abi.h for their contract).
#include <stddef.h>
#include <stdint.h>

namespace qx::shell {

int secret_store(const char* app, const char* id, const uint8_t* secret, size_t secret_len, char* err,
                 size_t err_len);
int secret_lookup(const char* app, const char* id, uint8_t** secret, size_t* secret_len, int* found, char* err,
                  size_t err_len);
void secret_free(uint8_t* secret, size_t secret_len);
int secret_clear(const char* app, const char* id, char* err, size_t err_len);

}  // namespace qx::shell
