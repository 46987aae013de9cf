#pragma once
// The deferred-release list belongs to the scene objects; this header keeps
// the older include path working.
#include "scene/deferred_release_list.h"
