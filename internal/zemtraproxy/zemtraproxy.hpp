#pragma once

// The proxy core as the programs use it: settings, the server, its statistics, the page
// service with what it needs of the desktop, the platform layer and the process log.
// Everything else in this folder is the core's own.

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/platform.hpp"
#include "zemtraproxy/base/user_folders.hpp"
#include "zemtraproxy/front/server.hpp"
#include "zemtraproxy/replies/statistics.hpp"
#include "zemtraproxy/service/desktop_integration.hpp"
#include "zemtraproxy/service/proxy_app.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/config_json.hpp"
