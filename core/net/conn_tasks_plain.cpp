/*
 * Builds the session's read, write and watch tasks for Plain.
 */
#include "core/net/conn_tasks.h"

namespace net::conn_open {

template void start_tasks<Plain>(std::shared_ptr<Plain> s);

} // namespace net::conn_open
