// The shared state and its broadcast, for code that uses both.
#pragma once

#include "frontdesk/broadcast.h"
#include "frontdesk/change_tracker.h"
