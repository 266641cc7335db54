// Where the web servers' request log (requestLog in web/middleware.hpp)
// writes: spdlog sinks, kept out of the middleware's header.
#pragma once

#include <spdlog/sinks/dist_sink.h>

#include <string_view>

namespace veyra::web {

// Where the lines go: the sinks of this distributing sink, which holds the
// standard-error sink from the start. A test puts a sink of its own there
// (spdlog's ostream or null sink) in its place while it runs. Changes to the
// list are thread-safe.
spdlog::sinks::dist_sink_mt& requestLogSinks();

}  // namespace veyra::web
