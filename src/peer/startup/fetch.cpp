/*
 * Downloads one game from a fixed list of addresses by building a throwaway peer table and passing
 * it through the same steps as the runtime: gather the file lists, settle them, then transfer. A
 * failure in one step ends the fetch with that error.
 */
#include "peer/startup/fetch.hpp"

#include "peer/handlers/download.hpp"
#include "peer/handlers/file_list.hpp"
#include "peer/startup/parts.hpp"

namespace vessiq::peer::startup {

namespace {

// Every peer is entered as offering the downloaded game, as its library would say.
rt::Task<SharedPeerDb> offering_peers(const std::vector<proto::SocketAddr>& peers, const std::string& game) {
  auto peer_db = make_shared_lock<PeerDb>();
  auto table = co_await peer_db->write();
  for (const auto& addr : peers) {
    // The id is derived from the address, so an address listed twice ends up as one peer.
    const std::string id = "addr-" + addr.to_string();
    table->upsert_peer(id, addr);
    proto::GameSummary summary;
    summary.id = game;
    summary.name = game;
    summary.downloaded = true;
    table->find(id)->games[game] = std::move(summary);
  }
  // The write lock in `table` is released as this coroutine ends, before the caller uses the
  // table.
  co_return peer_db;
}

}  // namespace

rt::Task<Result<void>> fetch_game(net::SharedNetwork network, std::string game,
                                  std::vector<proto::SocketAddr> peers, std::filesystem::path game_dir,
                                  rt::CancellationToken cancel) {
  auto peer_db = co_await offering_peers(peers, game);
  VESSIQ_CO_TRY_ASSIGN(auto listed, co_await handlers::gather_game_files(network, peers, game, peer_db));
  VESSIQ_CO_TRY_ASSIGN(auto settled, co_await handlers::settle_download(peer_db, game, std::move(listed)));
  if (settled.peers.empty())
    co_return fail(handlers::no_trusted_peers(game));
  // The events are not read here; the channel is unbounded, so sending them does not wait for a
  // reader.
  auto [tx, rx] = rt::unbounded_channel<PeerEvent>();
  // Called without a peer table, so chunks that arrive refresh no `last_seen`.
  co_return co_await quic_download(std::move(network))(std::move(game), std::move(settled.files),
                                                       std::move(game_dir), std::move(settled.peers),
                                                       std::move(settled.file_peers), tx, std::move(cancel));
}

}  // namespace vessiq::peer::startup
