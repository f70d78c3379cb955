// A real Secret Service for tests: gnome-keyring's secrets component on this process's private
// session bus, its key rings in a temporary home, unlocked with a test password.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace app_test {

// Starts the private session bus (when not yet started) and the daemon, with `home` (made, with
// .cache and .local/share) as its HOME; waits until it can store a secret. Once per process;
// later calls give the first outcome. Empty on success, else why it failed.
std::string start_secret_service(const std::filesystem::path &home);

// Stores `secret` under service and username as the program's item would be stored.
std::string store_secret(const std::string &service, const std::string &user,
                         const std::vector<std::uint8_t> &secret);
// The item's secret, empty when there is none.
std::vector<std::uint8_t> lookup_secret(const std::string &service, const std::string &user);
// Removes the item (no item is no failure).
std::string clear_secret(const std::string &service, const std::string &user);

} // namespace app_test
