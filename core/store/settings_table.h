// Types of the store's synced settings.
#pragma once

namespace store {

// The outcome of taking a setting offered by the relay.
enum class SettingTaken {
    Stored, // written: nothing was stored, the stored counter was lower, or equal with another
            // value
    Same,   // the same counter and value were stored already; nothing written
    Older,  // the stored counter is higher; nothing written
};

} // namespace store
