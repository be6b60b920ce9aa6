// The client's metrics are the shared metric types (metrics/metrics.h),
// under the names the client's code has always used.
#pragma once

#include "metrics/metrics.h"

namespace holvo::client {

using metrics::Counter;
using metrics::Gauge;
using metrics::Histogram;
using metrics::Meter;
using metrics::MetricsClock;
using metrics::Timer;

}  // namespace holvo::client
