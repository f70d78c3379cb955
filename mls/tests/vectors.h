// Loading the MLS interoperability vectors for the tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "crypto/encoding.h"
#include "mls/error.h"

namespace mls::test {

inline std::filesystem::path vector_dir() {
    return std::filesystem::path(QUENDAL_REF_DIR) / "mls-test-vectors";
}

// The parsed file, or nothing when the vector folder is absent.
inline std::optional<nlohmann::json> load_vectors(const std::string &name) {
    auto path = vector_dir() / name;
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    return nlohmann::json::parse(in);
}

// Skips the test when the vector file is not there.
#define MLS_LOAD_VECTORS(var, name)                                                                \
    auto var##_loaded = ::mls::test::load_vectors(name);                                           \
    if (!var##_loaded)                                                                             \
        GTEST_SKIP() << "no " << (name) << " under " << ::mls::test::vector_dir();                 \
    const nlohmann::json &var = *var##_loaded

// A hex string of a vector file.
inline Bytes jhex(const nlohmann::json &j) {
    auto b = encoding::hex_decode(j.get<std::string>());
    EXPECT_TRUE(b.has_value()) << "bad hex in vector: " << j;
    return b.value_or(Bytes{});
}

inline Bytes hex(std::string_view s) {
    auto b = encoding::hex_decode(s);
    EXPECT_TRUE(b.has_value()) << "bad hex: " << s;
    return b.value_or(Bytes{});
}

template <class A> std::string hexs(const A &bytes) {
    return encoding::hex(ByteView(bytes.data(), bytes.size()));
}

// Vector numbers are stored as JSON numbers, or in some files as decimal strings.
inline std::uint64_t num(const nlohmann::json &j) {
    if (j.is_string())
        return std::stoull(j.get<std::string>());
    return j.get<std::uint64_t>();
}

// A vector's text field.
inline std::string str(const nlohmann::json &j) {
    return j.get<std::string>();
}

} // namespace mls::test
