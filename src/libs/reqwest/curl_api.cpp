/*
 * Loads libcurl at run time and fills the table of function pointers that callers use in place of
 * linked symbols. Loading, binding and global set-up happen in that order, once per process, and
 * the outcome, good or bad, is shared by later callers.
 */
#include "libs/reqwest/curl_api.h"

#include <dlfcn.h>

#include <string>

namespace qx {
namespace {

Result<CurlApi> load_curl() {
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return err("the HTTP client library libcurl.so.4 cannot be loaded: " + std::string(why ? why : "unknown error"));
  }
  CurlApi api{};
  std::string missing;
  // Keeps the first missing name only, for the message; the other slots are still filled or left
  // null. The check on `missing` must therefore come before the first call through the table.
  auto bind = [&](auto& slot, const char* name) {
    void* sym = dlsym(lib, name);
    if (!sym && missing.empty()) missing = name;
    // The slot's own type drives the cast, so a new entry needs just a field and a bind line.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_wakeup, "curl_multi_wakeup");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.multi_setopt, "curl_multi_setopt");
  bind(api.share_init, "curl_share_init");
  bind(api.share_setopt, "curl_share_setopt");
  bind(api.share_cleanup, "curl_share_cleanup");
  // The library stays loaded for the life of the process, on failure too:
  // unloading a library that may have started threads is not safe.
  if (!missing.empty()) return err("the HTTP client library libcurl.so.4 lacks `" + missing + "`");
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return err("the HTTP client library failed to initialise");
  return api;
}

}  // namespace

Result<const CurlApi*> curl_api() {
  // A function-local static is initialised by one thread while others wait, and the pointer
  // returned below stays valid afterwards.
  static const Result<CurlApi> loaded = load_curl();
  if (!loaded) return err(loaded.error());
  return &loaded.value();
}

}  // namespace qx
