/*
 * Gives Store its migrate step, which succeeds at once without running SQL.
 */
#include "core/src/store.h"

namespace store {

Result<void> Store::migrate() { return {}; }

}  // namespace store
