#pragma once
// The texts of a new project's starter files.
#include <string_view>

namespace qx {

std::string_view starter_main_qx();
std::string_view starter_index_html();
std::string_view starter_server_qx();
std::string_view starter_www_main_qx();

}  // namespace qx
