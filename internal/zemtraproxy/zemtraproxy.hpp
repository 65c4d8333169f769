#pragma once

// The proxy core as the programs use it: settings, the one server, its statistics and the
// process log. Everything else in this folder is the core's own.

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/front/server.hpp"
#include "zemtraproxy/replies/statistics.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/config_json.hpp"
