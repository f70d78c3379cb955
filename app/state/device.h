// Device names: the computer's name, the device half made from it, and how halves are shown.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace device {

// The computer's name: the first of COMPUTERNAME, HOSTNAME, /proc/sys/kernel/hostname and
// /etc/hostname that is not blank, as read (untrimmed); empty when all are blank or missing.
std::string host_name();

// ASCII letters, digits and '_' are kept; each run of other characters becomes one '-' (a run at
// the start is dropped); trailing '-' are removed; cut to 64 bytes (then trailing '-' again).
std::string clean_id(std::string_view text);

// The host name lower-cased (ASCII), cleaned, without leading '_' and '-', at most 24 bytes, no
// trailing '-'; "device" when nothing is left.
std::string device_name_from(std::string_view host);

// A new device half: the device name cut to 17 bytes (no trailing '-', "device" when empty),
// then '-' and the three bytes as six lower-case hex digits.
std::string new_device_half(std::string_view host, const std::array<std::uint8_t, 3> &random);

// The half without its "-xxxxxx" ending (six lower-case hex digits); other halves unchanged.
std::string shown_name(std::string_view half);

// The shown form of each half, except that halves sharing a shown form keep their full text.
std::vector<std::string> shown_names(const std::vector<std::string> &halves);

} // namespace device
