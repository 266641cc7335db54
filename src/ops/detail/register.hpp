// One line per executor: the `SyncExec` handler shape (context, argument,
// empty reply) around a function of context and argument.
#pragma once

#include <utility>

#include "cluster/rpc.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::ops::detail {

template <class Arg, class F>
void registerExecutor(cluster::Services& services, cluster::SyncMethod<Arg> method, F exec) {
  services.RegisterSyncExecFn(method, cluster::Handler<Arg, cluster::NilStruct>(
                                          [exec = std::move(exec)](const util::Context& ctx, const Arg& arg,
                                                                   cluster::NilStruct&) -> util::Status {
                                            return exec(ctx, arg);
                                          }));
}

}  // namespace veyra::ops::detail
