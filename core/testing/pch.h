// The headers most of the test programs on the core's test support include, precompiled once
// for all of them (see quendal_test_pch in the top CMakeLists.txt).
#pragma once

#include "core/net/fields.h"
#include "core/net/login.h"
#include "core/net/net.h"
#include "core/net/own_store.h"
#include "core/records/agent.h"
#include "core/records/json.h"
#include "core/records/message.h"
#include "core/rooms/key_changes.h"
#include "core/rooms/storage.h"
#include "core/store/messages.h"
#include "core/store/store.h"
#include "core/testing/relay_devices.h"
#include "core/testing/relay_process.h"
#include "core/testing/rooms_fixture.h"
#include "core/testing/signed_up_fixture.h"
#include "core/testing/test_support.h"
#include "crypto/encoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
