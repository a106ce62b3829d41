#pragma once

// The speech layer's tasks stop with the same error as the loopback client's requests.
#include "platform/loopback/CancellationError.h"
