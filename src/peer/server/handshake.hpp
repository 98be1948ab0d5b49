#pragma once
#include "peer/internal.hpp"

// The Hello handshake: each side tells the other its id, protocol version, listen address, library and
// features, and records the other in its peer table. Log target "vessiq_peer::services::handshake".

#include <optional>
#include <string>
#include <vector>

#include "peer/context.hpp"
#include "peer/events.hpp"
#include "peer/net/network.hpp"
#include "proto/records.hpp"

namespace vessiq::peer::server {

/// The shared handles a handshake runs with.
struct HandshakeCtx {
  std::string peer_id;
  Shared<std::optional<proto::SocketAddr>> local_peer_addr;
  Shared<LocalLibraryState> local_library;
  SharedPeerDb peer_db;
  EventSender event_tx;
  net::SharedNetwork network;
  std::shared_ptr<ResyncSet> resyncs;
  std::shared_ptr<PeerIdSet> hello_checks;
  /// Tasks that a handshake starts (resyncs, checks of a recorded address) end at this token and are tracked.
  rt::CancellationToken shutdown;
  rt::TaskTracker task_tracker;

  static HandshakeCtx from(const PeerCtx& ctx, EventSender tx);
};

std::vector<std::string> supported_features();
/// The announced address, or "local peer listener address is not ready".
rt::Task<Result<proto::SocketAddr>> local_listen_addr(Shared<std::optional<proto::SocketAddr>> slot);
rt::Task<Result<proto::Hello>> build_local_hello(const HandshakeCtx& ctx);

struct HelloApplied {
  bool is_new;
  bool moved;
};
/// Records the peer at `listen_addr` with its whole library.
rt::Task<HelloApplied> apply_peer_hello(SharedPeerDb peer_db, std::string peer_id,
                                        proto::SocketAddr listen_addr, proto::LibrarySnapshot library,
                                        std::vector<std::string> features);
rt::Task<void> notify_peer_hello(const HandshakeCtx& ctx, proto::SocketAddr listen_addr, bool is_new);

/// The client side: Hello to `addr`, checks on the HelloAck, then records the peer.
rt::Task<Result<void>> perform_handshake(HandshakeCtx ctx, proto::SocketAddr addr,
                                         std::optional<std::string> expected_peer_id);

/// The server side: records the sender of a Hello and returns the local HelloAck. A Hello is recorded at its
/// announced address only when that address's IP is the connection's remote IP; otherwise at the remote IP
/// with the announced port. A Hello that claims a known peer id from another IP than the recorded one is
/// recorded only once the recorded address no longer answers with that id (checked in a task of its own, one
/// per peer at a time).
rt::Task<Result<proto::HelloAck>> accept_inbound_hello(const HandshakeCtx& ctx, proto::Hello hello,
                                                       std::optional<proto::SocketAddr> remote);

/// Whether `addr` answers a Hello with `peer_id`. When no Hello can be built to ask (the own address is not
/// announced yet) the answer is yes, so that nothing is replaced on a guess.
rt::Task<bool> answers_as(const HandshakeCtx& ctx, proto::SocketAddr addr, std::string peer_id);

}  // namespace vessiq::peer::server
