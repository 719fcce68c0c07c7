/*
 * Builds the muted-forever time on first use and returns that one object.
 */
#include "pellix/store/store.h"

namespace pellix::store {

const base::Time& MutedForever() {
  static const base::Time forever = *base::Time::Date(9999, 12, 31, 23, 59, 59, 999999999);
  return forever;
}

}  // namespace pellix::store
