// Enrolment of a connector or mesh asset from its key file: the sealed
// record carries the member's tunnel address, its private key and the
// servers online when the file was made. From it come the same files the
// login road writes (wg.conf and session.json), with every listed server
// as a peer, so `up` and `down` work on them unchanged.
//
// A connector also forwards between the tunnel and the networks behind it:
// IP forwarding on, and traffic from the secure network masqueraded as it
// leaves by any other interface, so replies find their way back without
// routes on the private network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "codec/records.hpp"
#include "provisioning.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace veyra::client {

// Largest key file read. A file lists the servers online when it was made,
// some 200 bytes each; 64 KiB holds hundreds and keeps a wrong path (a
// disk image, /dev/zero) from being read whole.
inline constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// The record in `path`: "key file PATH: ..." when it cannot be read, is
// empty or too large, or does not open (garbage, a truncated file, a file
// sealed with another data key).
util::Result<codec::NodeInstallInput> readKeyFile(const std::string& path);

// The files for `file`, after checking every value that lands in them (the
// tunnel address is one /32, keys are Base64 of 32 bytes, every server has
// a key, host:port and tunnel address, no key twice). The server of highest
// weight (the first of equal ones) carries the secure network; the others
// are reached at their own tunnel address.
util::Result<Provision> provisionFromKeyFile(const codec::NodeInstallInput& file);

// IP forwarding on and the masquerading and forward-accept rules for
// `ifname`, each added only when missing (so enrolling twice adds nothing).
util::Status enableConnectorForwarding(util::ProcessRunner& runner, const std::string& ifname);

}  // namespace veyra::client
