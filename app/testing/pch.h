// The headers most of the test programs on the app's test support include, precompiled once
// for all of them (see quendal_test_pch in the top CMakeLists.txt).
#pragma once

#include "core/testing/pch.h"

#include "app/commands/rooms/attachments.h"
#include "app/common/agent_setup.h"
#include "app/common/agents.h"
#include "app/common/commands.h"
#include "app/common/dispatcher.h"
#include "app/common/runtime.h"
#include "app/common/ui_error.h"
#include "app/shell/lib.h"
#include "app/state/state.h"
#include "app/testing/agent_fixture.h"
#include "app/testing/app_fixture.h"
#include "app/testing/computer_fixture.h"
#include "app/testing/gated_clock.h"
#include "app/testing/secret_service.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/dialogs.h"
