#pragma once
// The render device's adapter list, which the renderer configuration writer
// uses.

#include "d3d9/display_adapters.h"
