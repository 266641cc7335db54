// Forward declarations of the cluster types that other modules' headers
// only name (by reference, or as a by-value parameter of a declaration).
// Such a header includes this instead of cluster/rpc.hpp and
// cluster/replication.hpp, which pull in the MessagePack codec, the logger
// and the replication templates; the .cpp that calls or registers a method
// includes those itself.
#pragma once

namespace veyra::cluster {

class Replicator;
class Services;

template <class Arg>
struct SyncMethod;

}  // namespace veyra::cluster
