// A record with every field, optional ones included, away from its default; some optionals
// present but empty, to catch a reader or writer that confuses empty with absent.
#pragma once

#include "app/core/TunnelConfig.h"

TunnelConfig fullySetConfig();
