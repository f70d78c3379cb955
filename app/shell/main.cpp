#include "app/common/memory.h"
#include "app/shell/lib.h"
#include "desktop/automation.h"

#include <string_view>

int main(int argc, char **argv) {
    memory::keep_freed_memory();
#ifdef QUENDAL_TEST_HOOKS
    // Test builds: "--automation" lets WebKitWebDriver drive the program's window.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation")
            desktop::automate_windows();
#else
    (void)argc;
    (void)argv;
#endif
    lib::run();
}
