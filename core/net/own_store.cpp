/*
 * Implements the StoreServices interface by passing each call to the store handed in with it. The
 * object holds no state, so one instance can serve any store, and the store's errors go back
 * unchanged.
 */
#include "core/net/own_store.h"

namespace net {

namespace {
class OwnStore : public StoreServices {
public:
    // Passes on only the first half of the stored pair. A store without an identity is a success
    // holding an empty optional, which callers must tell apart from a failed read.
    store::Result<std::optional<std::string>> identity(store::Store &store) override {
        auto id = store.identity();
        if (!id)
            return std::unexpected(id.error());
        if (!*id)
            return std::optional<std::string>();
        return std::optional<std::string>((*id)->first);
    }
    store::Result<std::pair<std::string, Bytes>>
    connect_proof(store::Store &store, std::span<const std::uint8_t> nonce) override {
        return store.connect_proof(nonce);
    }
    store::Result<void> record_draft_discarded(store::Store &store, std::string_view draft,
                                               bool own, std::int64_t at) override {
        return store.record_draft_discarded(draft, own, at);
    }
    store::Result<void> record_draft_post(store::Store &store, std::string_view draft,
                                          std::string_view post, bool own,
                                          std::int64_t at) override {
        return store.record_draft_post(draft, post, own, at);
    }
};
} // namespace

std::unique_ptr<StoreServices> own_store_services() {
    return std::make_unique<OwnStore>();
}

} // namespace net
