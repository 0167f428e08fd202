#pragma once

#include "util/json.hpp"
#include "server/state.hpp"
