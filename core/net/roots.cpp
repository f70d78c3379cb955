// The built-in root certificates: the system's CA bundle as it was when the program was built.
#include "core/net/conn.h"

#ifndef QUENDAL_CA_BUNDLE
#error "QUENDAL_CA_BUNDLE must name the CA bundle to embed"
#endif

__asm__(".pushsection .rodata\n"
        ".global quendal_ca_bundle_start\n"
        ".global quendal_ca_bundle_end\n"
        ".balign 16\n"
        "quendal_ca_bundle_start:\n"
        ".incbin \"" QUENDAL_CA_BUNDLE "\"\n"
        "quendal_ca_bundle_end:\n"
        ".byte 0\n"
        ".popsection\n");

extern "C" const char quendal_ca_bundle_start[];
extern "C" const char quendal_ca_bundle_end[];

namespace net {

std::string_view builtin_roots() {
    return {quendal_ca_bundle_start,
            static_cast<std::size_t>(quendal_ca_bundle_end - quendal_ca_bundle_start)};
}

} // namespace net
