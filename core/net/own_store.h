// The client's services over its own store: the device identity and connect proof the store
// keeps, and the store's record of what became of drafts.
#pragma once

#include "core/net/net.h"

#include <memory>

namespace net {

std::unique_ptr<StoreServices> own_store_services();

} // namespace net
