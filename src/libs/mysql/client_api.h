#pragma once
// MariaDB Connector/C, loaded with dlopen on the first MySQL operation so
// that start-up pays nothing for it: the calls the module makes, looked up
// once into one table.
#include <mysql.h>

#include "value/result.h"

namespace qx {

struct MariaDbApi {
#define QX_MARIADB_CALLS(X)                                                                                    \
  X(mysql_init) X(mysql_options) X(mysql_real_connect) X(mysql_close) X(mysql_error) X(mysql_errno)             \
  X(mysql_real_query) X(mysql_ping) X(mysql_get_ssl_cipher) X(mysql_stmt_init) X(mysql_stmt_prepare)            \
  X(mysql_stmt_bind_param) X(mysql_stmt_execute) X(mysql_stmt_result_metadata) X(mysql_stmt_bind_result)        \
  X(mysql_stmt_fetch) X(mysql_stmt_fetch_column) X(mysql_stmt_free_result) X(mysql_stmt_close)                   \
  X(mysql_stmt_error) X(mysql_stmt_errno) X(mysql_stmt_affected_rows) X(mysql_stmt_insert_id)                   \
  X(mysql_stmt_param_count) X(mysql_stmt_field_count) X(mysql_fetch_fields) X(mysql_num_fields)                 \
  X(mysql_free_result) X(mysql_stmt_attr_set) X(mariadb_field_attr) X(mysql_server_init) X(mysql_thread_init)   \
  X(mysql_stmt_next_result) X(mysql_more_results) X(mysql_next_result) X(mysql_store_result) X(mysql_ssl_set)
#define QX_MARIADB_FIELD(name) decltype(&::name) name = nullptr;
  QX_MARIADB_CALLS(QX_MARIADB_FIELD)
#undef QX_MARIADB_FIELD
};

// The table, loaded and initialised on the first call; the loader's error
// otherwise (for the life of the process).
Result<const MariaDbApi*> mariadb_api();

}  // namespace qx
