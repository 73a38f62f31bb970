#pragma once
// The async mutex stays beside the signaling sources until it joins the runtime toolkit; the
// public headers reach it through here.
#include "../../async_mutex.h"
