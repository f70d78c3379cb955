// Feeds arbitrary bytes to the MLSMessage decoder (and to the two top-level structures that
// travel outside an MLSMessage). Decoding must fail cleanly or give a value that re-encodes
// to exactly the input, since the encoding is canonical.
#include <cstdint>
#include <cstdlib>

#include "mls/framing.h"
#include "mls/messages.h"

namespace {

template <class T> void check(mls::ByteView input) {
    auto value = mls::decode<T>(input);
    if (!value) {
        if (value.error().message().empty())
            std::abort();
        return;
    }
    auto again = mls::encode(*value);
    if (!again || !std::equal(again->begin(), again->end(), input.begin(), input.end()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    mls::ByteView input(data, size);
    check<mls::MLSMessage>(input);
    check<mls::RatchetTree>(input);
    check<mls::GroupSecrets>(input);
    return 0;
}
