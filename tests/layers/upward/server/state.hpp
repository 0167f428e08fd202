#pragma once

#include "cast/types.hpp"
#include "events/sse_bus.hpp"
