/*
 * Builds the device half from a computer's name and shortens it again for display. host_name
 * returns raw text; device_name_from lower-cases it and cleans it through clean_id, and
 * new_device_half cuts that further and adds a hex ending from three given bytes. shown_name takes
 * that ending off, and shown_names keeps it where two halves would look alike. Lengths are in
 * bytes.
 */
#include "app/state/device.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

namespace device {
namespace {

bool is_kept(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// An empty string is blank too, so host_name passes over an empty variable, and over a file that
// read_file could not open.
bool blank(std::string_view s) {
    for (unsigned char c : s)
        if (!is_space(c))
            return false;
    return true;
}

void drop_trailing_dashes(std::string &s) {
    while (!s.empty() && s.back() == '-')
        s.pop_back();
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::string read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

std::string host_name() {
    for (const char *name : {"COMPUTERNAME", "HOSTNAME"}) {
        const char *value = std::getenv(name);
        if (value && !blank(value))
            return value;
    }
    for (const char *path : {"/proc/sys/kernel/hostname", "/etc/hostname"}) {
        std::string text = read_file(path);
        if (!blank(text))
            return text;
    }
    return {};
}

std::string clean_id(std::string_view text) {
    // Bytes outside ASCII belong to non-ASCII characters, which all count as "other", so a walk
    // by bytes gives the same runs as a walk by characters.
    std::string out;
    bool in_run = false;
    for (unsigned char c : text) {
        if (is_kept(c)) {
            // The dash is written only once a kept character follows, so runs at either end leave
            // none: " My PC!" gives "My-PC".
            if (in_run && !out.empty())
                out.push_back('-');
            in_run = false;
            out.push_back(static_cast<char>(c));
        } else {
            in_run = true;
        }
    }
    drop_trailing_dashes(out);
    if (out.size() > 64) {
        out.resize(64);
        drop_trailing_dashes(out);
    }
    return out;
}

std::string device_name_from(std::string_view host) {
    std::string lowered(host);
    for (char &c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    std::string name = clean_id(lowered);
    // clean_id keeps '_', so "_ lab" arrives here as "_-lab" and becomes "lab"; a name of
    // underscores alone is erased whole.
    std::size_t lead = name.find_first_not_of("_-");
    name.erase(0, lead == std::string::npos ? name.size() : lead);
    if (name.empty())
        return "device";
    if (name.size() > 24)
        name.resize(24);
    drop_trailing_dashes(name);
    return name.empty() ? "device" : name;
}

std::string new_device_half(std::string_view host, const std::array<std::uint8_t, 3> &random) {
    std::string half = device_name_from(host);
    // 17 bytes, the dash and six digits make at most 24, the limit device_name_from keeps as well.
    if (half.size() > 17)
        half.resize(17);
    drop_trailing_dashes(half);
    if (half.empty())
        half = "device";
    static constexpr char digits[] = "0123456789abcdef";
    half.push_back('-');
    for (std::uint8_t b : random) {
        half.push_back(digits[b >> 4]);
        half.push_back(digits[b & 0xF]);
    }
    return half;
}

std::string shown_name(std::string_view half) {
    // Eight bytes is the shortest half with a name before its ending. "pc-0aff01" has the dash at
    // index 2 and gives "pc"; "-0aff01" stays whole.
    if (half.size() < 8 || half[half.size() - 7] != '-')
        return std::string(half);
    for (std::size_t i = half.size() - 6; i < half.size(); ++i)
        if (!is_lower_hex(half[i]))
            return std::string(half);
    return std::string(half.substr(0, half.size() - 7));
}

std::vector<std::string> shown_names(const std::vector<std::string> &halves) {
    std::vector<std::string> shown;
    std::map<std::string, std::size_t> count;
    for (const std::string &half : halves) {
        shown.push_back(shown_name(half));
        ++count[shown.back()];
    }
    // The counts must be complete before this pass: "pc-0aff01" and "pc-123abc" both count under
    // "pc", so both get their full text back.
    for (std::size_t i = 0; i < halves.size(); ++i)
        if (count[shown[i]] > 1)
            shown[i] = halves[i];
    return shown;
}

} // namespace device
