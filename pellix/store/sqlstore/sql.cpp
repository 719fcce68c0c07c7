/*
 * Turns the store's numbered parameters into the form SQLite is sent, leaving other text
 * unchanged.
 */
#include "pellix/store/sqlstore/sql.h"

namespace pellix::sqlstore {

std::string Q(std::string_view sql) {
  std::string out(sql);
  // Written as i + 1 < size because size() - 1 would wrap round for an empty string.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
  }
  return out;
}

}  // namespace pellix::sqlstore
