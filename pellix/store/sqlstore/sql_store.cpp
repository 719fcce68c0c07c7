/*
 * Constructs a device store by moving in its container reference and address text.
 */
#include "pellix/store/sqlstore/sql_store.h"

namespace pellix::sqlstore {

SQLStore::SQLStore(std::shared_ptr<sqlstore::Container> container, std::string jid)
    : Container(std::move(container)), JID_(std::move(jid)) {}

}  // namespace pellix::sqlstore
