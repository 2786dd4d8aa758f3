// A clock for tests: a fixed date and time, and a tick that moves only by a set step per reading.
#pragma once

#include "libApduEngine.h"

namespace quillon::test {

/// Now() returns Time; every TickMs() reading advances the tick by Step milliseconds first.
class TManualClock final : public TClock
{
public:
    TDateTime Now() override { return Time; }
    int64_t TickMs() override { return Tick += Step; }

    TDateTime Time{2021, 3, 5, 14, 7, 9, 123};
    int64_t Tick = 0;
    int64_t Step = 0;
};

} // namespace quillon::test
