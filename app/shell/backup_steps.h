// The change loop's backup steps of the program: the real backup folder behind its seams.
#pragma once

#include "app/background/change_loop.h"

namespace lib {

// Sets the change loop's restore-files, key-sharing and backup steps (not the thinning one).
void set_backup_steps(change_loop::Steps &steps);

} // namespace lib
