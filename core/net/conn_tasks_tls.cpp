/*
 * Builds the session's read, write and watch tasks for Secure.
 */
#include "core/net/conn_tasks.h"

namespace net::conn_open {

template void start_tasks<Secure>(std::shared_ptr<Secure> s);

} // namespace net::conn_open
