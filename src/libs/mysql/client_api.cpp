/*
 * Fills a table of MariaDB Connector/C function pointers from the shared library at run time, or
 * refuses in a build without dlopen.
 */
#include "libs/mysql/client_api.h"

#include <string>

#ifndef QX_MYSQL_NO_DLOPEN
#include <dlfcn.h>
#endif

namespace qx {

#ifdef QX_MYSQL_NO_DLOPEN

Result<const MariaDbApi*> mariadb_api() {
  return err(std::string("MariaDB Connector/C cannot be loaded by this statically linked build"));
}

#else

namespace {

Result<const MariaDbApi*> load() {
  static MariaDbApi api;
  // The handle is not closed after success, since the table's pointers lead into the library.
  void* lib = dlopen("libmariadb.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return err("MariaDB Connector/C (libmariadb.so.3) cannot be loaded: " + std::string(why ? why : "unknown error"));
  }
#define QX_MARIADB_LOOKUP(name)                                                              \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name));                       \
  if (!api.name) return err(std::string("libmariadb.so.3 lacks the function " #name));
  QX_MARIADB_CALLS(QX_MARIADB_LOOKUP)
#undef QX_MARIADB_LOOKUP
  // The library's global state is set up once, before any connection exists.
  if (api.mysql_server_init(0, nullptr, nullptr) != 0)
    return err(std::string("MariaDB Connector/C failed to initialise"));
  return &api;
}

}  // namespace

Result<const MariaDbApi*> mariadb_api() {
  // Static initialisation runs load once even when several threads arrive together, and a failure
  // is kept and returned again without a retry.
  static const Result<const MariaDbApi*> api = load();
  return api;
}

#endif

}  // namespace qx
