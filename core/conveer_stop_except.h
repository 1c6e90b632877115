#pragma once

namespace seans_keeper_ {

// Ends the pipeline's construction: the stop was requested meanwhile, or another
// running manager may not be closed. Thrown by value.
class conveer_stop_except {};

}  // namespace seans_keeper_
